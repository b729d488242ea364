#include "evolve/file_ops/validate.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "evolve/file_ops/yaml_documents.hpp"
#include "logging/log.hpp"
#include "nix_syntax/validate.hpp"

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

Result<void> validate_file_content(std::string_view path, std::string_view content, Writer writer,
                                   const std::filesystem::path& written) {
  const std::string name = written_name(written);
  if (checked_as_nix(path) || checked_as_nix(name)) {
    // The scan's refusals stand whatever the file held before, and so do
    // Nix's own for what the program writes.
    auto judged = nix_syntax::scan_nix_syntax(content);
    if (judged && writer == Writer::Program) judged = nix_syntax::validate_nix_edit(content, std::nullopt);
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

}  // namespace ravlin::evolve::file_ops
