#include "evolve/file_ops/validate.hpp"

#include <string>
#include <system_error>

#include "evolve/file_ops/yaml_documents.hpp"
#include "logging/log.hpp"
#include "nix_syntax/validate.hpp"
#include "utils/files.hpp"

namespace ravlin::evolve::file_ops {

namespace {

constexpr std::string_view kLogTarget = "ravlin::evolve::file_ops";

bool checked_as_nix(std::string_view path) { return path.ends_with(".nix"); }
bool checked_as_yaml(std::string_view path) { return path.ends_with(".yaml") || path.ends_with(".yml"); }

// The name of the file written decides as much as the path the caller gave:
// "flake.nix/." or a link "notes.txt" to flake.nix write flake.nix.
std::string written_name(const std::filesystem::path& written) { return written.filename().string(); }

}  // namespace

Result<void> parse_yaml(std::string_view content) {
  if (TRY(yaml_documents(content)).size() > 1)
    return fail("deserializing from YAML containing more than one document is not supported");
  return {};
}

Result<void> validate_file_content(std::string_view path, std::string_view content,
                                   std::optional<std::string_view> before, nix_syntax::Writer writer,
                                   const std::filesystem::path& written) {
  const std::string name = written_name(written);
  if (checked_as_nix(path) || checked_as_nix(name)) {
    // The scan's refusals stand for these edits whatever the file held before.
    auto judged = nix_syntax::scan_nix_syntax(content);
    if (judged) judged = nix_syntax::validate_nix_edit(content, before, writer);
    if (!judged) {
      logging::debug(kLogTarget, "Nix syntax validation failed for {}: {}", path, judged.error());
      return fail(rephrased(judged.error(), "Syntax error in {}: {}", path, judged.error().message()));
    }
    logging::debug(kLogTarget, "Nix syntax validation succeeded for {}", path);
    return {};
  }
  if (checked_as_yaml(path) || checked_as_yaml(name)) {
    if (auto parsed = parse_yaml(content); !parsed) {
      logging::debug(kLogTarget, "YAML syntax validation failed for {}: {}", path, parsed.error());
      return fail(rephrased(parsed.error(), "Syntax error in {}: {}", path, parsed.error().message()));
    }
    logging::debug(kLogTarget, "YAML syntax validation succeeded for {}", path);
  }
  return {};
}

Result<void> validate_file_replacement(std::string_view path, const std::filesystem::path& target,
                                       std::string_view content, nix_syntax::Writer writer) {
  std::optional<std::string> before;
  std::error_code ec;
  // A file that cannot be read is judged as a new one, by every rule.
  if ((checked_as_nix(path) || checked_as_nix(written_name(target))) && std::filesystem::is_regular_file(target, ec)) {
    if (auto text = utils::read_file(target)) before = std::move(*text);
  }
  return validate_file_content(path, content, before, writer, target);
}

}  // namespace ravlin::evolve::file_ops
