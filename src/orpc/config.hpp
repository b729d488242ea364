#pragma once
// The procedure group "config": where the configuration repository lives.
// It reports and stores the configuration directory and host attribute,
// adopts an existing directory (typed or picked), claims a new empty one,
// offers the pickers of the import screens, imports a configuration from a
// repository or a ZIP archive, creates one from a template repository,
// completes an import whose flake the user chose, and deletes an abandoned
// import. The rules about where a configuration may go are the command
// layer's (commands::config); each procedure reports its errors under its
// own name.

#include <optional>
#include <string>

#include "orpc/router.hpp"
#include "shared_types/core.hpp"
#include "wire/record.hpp"

namespace ravlin::orpc::config {

inline constexpr std::string_view kPickDirTitle =
    "Select Configuration Directory - TIP: press '⌘'+'⇧'+'.' to show hidden directories";
inline constexpr std::string_view kPickZipTitle = "Select a configuration .zip archive";

struct ConfigSetHostAttrInput {
  std::string host;
};
struct ConfigSetDirInput {
  std::string dir;
};
struct ConfigDiscardImportInput {
  std::string dir;
};
struct ConfigImportGithubInput {
  std::string repo_ref;
  std::optional<std::string> dir_name;
};
struct ConfigImportZipInput {
  std::string zip_path;
  std::optional<std::string> dir_name;
};
struct ConfigCreateFromTemplateInput {
  std::string template_ref;
  std::string hostname;
  std::optional<std::string> dir_name;
};
struct ConfigFinalizeImportInput {
  std::string clone_dir;
  std::string flake_dir;
};

const wire::RecordInfo<ConfigSetHostAttrInput>& wire_info(wire::Tag<ConfigSetHostAttrInput>);
const wire::RecordInfo<ConfigSetDirInput>& wire_info(wire::Tag<ConfigSetDirInput>);
const wire::RecordInfo<ConfigDiscardImportInput>& wire_info(wire::Tag<ConfigDiscardImportInput>);
const wire::RecordInfo<ConfigImportGithubInput>& wire_info(wire::Tag<ConfigImportGithubInput>);
const wire::RecordInfo<ConfigImportZipInput>& wire_info(wire::Tag<ConfigImportZipInput>);
const wire::RecordInfo<ConfigCreateFromTemplateInput>& wire_info(wire::Tag<ConfigCreateFromTemplateInput>);
const wire::RecordInfo<ConfigFinalizeImportInput>& wire_info(wire::Tag<ConfigFinalizeImportInput>);

// The import of a repository into a new configuration directory (with the
// connected GitHub account's clone token for a GitHub reference), shared by
// "config.importGithub" and "github.import"; `key` is the procedure's.
HandlerResult<shared_types::ImportConfigResult> import_github(const OrpcCtx& ctx, std::string_view key,
                                                              const ConfigImportGithubInput& in);

// "get", "getThisHostname", "setHostAttr", "setDir", "prepareNewDir",
// "pickDir", "pickFolder", "pickZip", "importGithub", "importZip",
// "createFromTemplate", "finalizeImport", "discardImport".
Router routes();

}  // namespace ravlin::orpc::config
