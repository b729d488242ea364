/*
 * Prepares, reads back and removes the symbolic links that point at a built system. Reading a link
 * and clearing the legacy one share one textual test of the target, so neither follows the link or
 * needs its target to exist. Both removals act only on symbolic links and swallow errors, while
 * the other two functions report them.
 */
#include "rebuild/out_link.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "utils/files.hpp"
#include "utils/lexical_path.hpp"
#include "utils/text.hpp"

namespace ravlin::rebuild::out_link {

namespace fs = std::filesystem;

namespace {

// Component by component: "/nix/storex/..." and relative targets are not
// inside, nor is anything that climbs out again with "..".
bool inside_store(const fs::path& target, const fs::path& store) {
  if (!target.is_absolute() || !utils::begins_with_components(target, store)) return false;
  const auto parts = utils::path_components(target);
  // Skips the store's own components: "/nix/store" itself leaves nothing below and is refused, and
  // "/nix/store/abc/../../etc" passes the prefix test but is refused for its "..".
  const auto below = parts.begin() + static_cast<std::ptrdiff_t>(utils::path_components(store).size());
  return below != parts.end() && std::find(below, parts.end(), "..") == parts.end();
}

bool is_link(const fs::path& p) {
  std::error_code ec;
  // Looks at the link itself, so a dangling link still counts; a missing path or a failed lookup
  // gives another type and answers false.
  return fs::symlink_status(p, ec).type() == fs::file_type::symlink;
}

}  // namespace

Result<fs::path> prepare_out_link(std::string_view name, const Result<platform::UserFolders>& folders) {
  const fs::path dir = platform::ravlin_support_dir(folders);
  if (auto made = utils::create_private_dirs(dir); !made)
    return fail(Error(made.error().root_cause())
                    .add_context(fmt::format("failed to create out-link directory {}", dir.string())));
  return dir / std::string(name);
}

Result<std::string> resolve_out_link(const fs::path& out_link, const fs::path& store) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(out_link, ec);
  if (ec)
    return fail(Error(os_error_text(ec.value()))
                    .add_context(fmt::format("failed to read build out-link {}", out_link.string())));
  if (!inside_store(target, store))
    return fail("build out-link {} points outside /nix/store: {}", out_link.string(), target.string());
  return target.string();
}

void cleanup_out_link(const fs::path& out_link) {
  std::error_code ec;
  if (is_link(out_link)) fs::remove(out_link, ec);
}

void remove_legacy_result_link(const fs::path& config_dir, const fs::path& store) {
  const fs::path link = config_dir / "result";
  if (!is_link(link)) return;
  std::error_code ec;
  // A failed read leaves the link in place, since its target is then unknown.
  const fs::path target = fs::read_symlink(link, ec);
  if (!ec && inside_store(target, store)) fs::remove(link, ec);
}

}  // namespace ravlin::rebuild::out_link
