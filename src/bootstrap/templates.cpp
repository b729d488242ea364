/*
 * Fills the placeholders of starter configurations in strings, entry names and directory trees.
 * Each form comes down to replace_all, run once per placeholder over the previous run's result, so
 * an inserted host name is itself searched for the later placeholders. The directory walk rewrites
 * files in place and stops at the first error, leaving the files already rewritten as they are.
 */
#include "bootstrap/templates.hpp"

#include <fmt/format.h>

#include "bootstrap/is_nix_file.hpp"
#include "utils/files.hpp"

namespace ravlin::bootstrap::templates {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` would match at every position without moving `pos`, and the loop would not
  // end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const auto hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // Searching resumes behind the match in the source, so inserted text is not searched again:
    // "aba" with "a" replaced by "aa" gives "aabaa".
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string apply_template_placeholders_to_string(std::string_view text, std::string_view host,
                                                  std::string_view platform, std::string_view user) {
  std::string out = replace_all(text, kHostnamePlaceholder, host);
  out = replace_all(out, kPlatformPlaceholder, platform);
  return replace_all(out, kUsernamePlaceholder, user);
}

std::string apply_template_placeholders_to_name(std::string_view name, std::string_view host, std::string_view platform,
                                                std::string_view user) {
  return apply_template_placeholders_to_string(replace_all(name, kHostnameBracesPlaceholder, host), host, platform,
                                               user);
}

Result<void> apply_template_placeholders_in_dir(const std::filesystem::path& dir, std::string_view host,
                                                std::string_view platform, std::string_view user) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return fail(Error(os_error_text(ec.value())).add_context(fmt::format("failed to walk {}", dir.string())));
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    // is_regular_file follows links, so a link to a regular file passes it and needs the separate
    // symlink test.
    if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec) || !is_nix_file(entry.path())) continue;
    const fs::path& path = entry.path();
    auto text = utils::read_file(path);
    if (!text) {
      return fail(Error(text.error())
                      .add_context(fmt::format("failed to read {}", path.string()))
                      .add_context(fmt::format("failed to process template {}", path.string())));
    }
    const std::string replaced = apply_template_placeholders_to_string(*text, host, platform, user);
    if (replaced == *text) continue;
    // The file's own permission bits are handed to the write; 0644 is used when they cannot be
    // read.
    const auto perms = entry.symlink_status(type_ec).permissions();
    const int mode = type_ec ? 0644 : static_cast<int>(perms & fs::perms::mask);
    if (auto written = utils::write_file_atomic(path, replaced, mode); !written) {
      return fail(Error(written.error()).add_context(fmt::format("failed to write {}", path.string())));
    }
  }
  // A failed increment can leave the iterator equal to `end`, which finishes the loop before its
  // own check, so the error is picked up here.
  if (ec) return fail(Error(os_error_text(ec.value())).add_context(fmt::format("failed to walk {}", dir.string())));
  return {};
}

}  // namespace ravlin::bootstrap::templates
