/*
 * Describes the results that configuration, Nix, build and rollback commands hand to the front
 * end. Most are flat records; ImportConfigResult is a tagged union, because an import can end in
 * two outcomes with different fields. Each wire_info overload builds its table once and returns a
 * reference to it. The doc texts leave changes of git and evolve state to events, so these results
 * carry only what the command itself found or did.
 */
#include "shared_types/core.hpp"

namespace ravlin::shared_types {

using wire::field;

const wire::RecordInfo<Config>& wire_info(wire::Tag<Config>) {
  // The table is kept from the first call onwards, so nothing in it may depend on the current
  // configuration; live values belong in the Config object.
  static const auto info = wire::record<Config>(
      "Config", "Application configuration returned by `config_get`.",
      {
          field<&Config::config_dir>("configDir", "Absolute path to the selected nix-darwin flake/config directory."),
          field<&Config::host_attr>("hostAttr", "Selected `darwinConfigurations.<host>` attribute, when configured."),
      });
  return info;
}

// There is no member for a failure message here, unlike SyncResult, so a command that has details
// to report needs another result type.
const wire::RecordInfo<OkResult>& wire_info(wire::Tag<OkResult>) {
  static const auto info = wire::record<OkResult>(
      "OkResult", "Generic acknowledgement returned by fire-and-forget commands.",
      {field<&OkResult::ok>("ok", "True when the command completed successfully.")});
  return info;
}

// Shared by SetDirResult and the imported outcome of ImportConfigResult, so that the two
// descriptions cannot drift apart. The view points at a string literal, which outlives the static
// tables that use it.
constexpr std::string_view kChangedDoc = "True when the selected directory differs from the previous one.";

// Picking the directory that is already selected still reports it in dir, with changed false.
const wire::RecordInfo<SetDirResult>& wire_info(wire::Tag<SetDirResult>) {
  static const auto info = wire::record<SetDirResult>(
      "SetDirResult",
      "Result returned when the config directory is set (typed or picked).\n"
      "State mirrors (evolve state, git state, hosts) flow through the\n"
      "`*_changed` events; this only carries genuine command results.",
      {
          field<&SetDirResult::dir>("dir", "Selected absolute config directory."),
          field<&SetDirResult::changed>("changed", kChangedDoc),
      });
  return info;
}

// Each tool has its own flag, so supporting another one takes a new member and a new entry here.
const wire::RecordInfo<CliToolsState>& wire_info(wire::Tag<CliToolsState>) {
  static const auto info = wire::record<CliToolsState>(
      "CliToolsState", "Availability of known AI CLI tools.",
      {
          field<&CliToolsState::claude>("claude", "Whether the Claude CLI is installed."),
          field<&CliToolsState::codex>("codex", "Whether the Codex CLI is installed."),
          field<&CliToolsState::opencode>("opencode", "Whether the OpenCode CLI is installed."),
      });
  return info;
}

// The two flags are separate because Nix can be installed without darwin-rebuild; a reader must
// check both before relying on a rebuild.
const wire::RecordInfo<NixCheckResult>& wire_info(wire::Tag<NixCheckResult>) {
  static const auto info = wire::record<NixCheckResult>(
      "NixCheckResult", "Result of `nix_check` \u2014 reports whether Nix and darwin-rebuild are available.",
      {
          field<&NixCheckResult::installed>("installed", "Whether Nix is installed."),
          field<&NixCheckResult::version>("version", "Installed Nix version string, when available."),
          field<&NixCheckResult::darwin_rebuild_available>("darwinRebuildAvailable",
                                                           "Whether `darwin-rebuild` is available."),
      });
  return info;
}

// Both members describe one target, by store path and by changeset id. The path is still to be
// reactivated, so receiving this result does not mean that the rollback flow is finished.
const wire::RecordInfo<RollbackResult>& wire_info(wire::Tag<RollbackResult>) {
  static const auto info = wire::record<RollbackResult>(
      "RollbackResult",
      "Result returned from a rollback erase operation. Git/evolve state mirrors\n"
      "flow through the `*_changed` events; this only carries the rollback target.",
      {
          field<&RollbackResult::rollback_store_path>("rollbackStorePath",
                                                      "Store path to reactivate as part of the rollback flow."),
          field<&RollbackResult::rollback_changeset_id>("rollbackChangesetId",
                                                        "Changeset id associated with the rollback target."),
      });
  return info;
}

// The verdict is passed alone: output can hold ordinary build text as well as failure details, so
// text in it does not signal a failure.
const wire::RecordInfo<BuildCheckResult>& wire_info(wire::Tag<BuildCheckResult>) {
  static const auto info = wire::record<BuildCheckResult>(
      "BuildCheckResult", "Result of `darwin_build_check` \u2014 dry-run build outcome.",
      {
          field<&BuildCheckResult::passed>("passed", "Whether the dry-run build passed."),
          field<&BuildCheckResult::output>("output", "Build output or failure details."),
      });
  return info;
}

// A reader must look at status before any other key, since the two outcomes share no other field.
// If the only flake is in "nix", the result is imported, with flakeDir "nix" and dir pointing at
// that subdirectory. If flakes are in "hosts/a" and "b" with none at the root, it is
// needsFlakeDirChoice, with flakeDirs listing "b" before "hosts/a".
const wire::UnionInfo<ImportConfigResult>& wire_info(wire::Tag<ImportConfigResult>) {
  using R = ImportConfigResult;
  using Imported = R::Imported;
  using Choice = R::NeedsFlakeDirChoice;
  // Neither alternative may have a field called "status", which is taken by the tag. The
  // needsFlakeDirChoice outcome leaves the imported tree on disk and the import open, so it has to
  // be followed by a finalize or discard call.
  static const auto info = wire::tagged_union<R>(
      "ImportConfigResult",
      "Result of importing a configuration (GitHub clone or zip extraction).\n"
      "Serialized as a tagged union on `status` so the frontend can narrow on it.",
      wire::Tagging::Internal, "status",
      {
          wire::alternative<R, Imported>(
              "imported",
              {
                  field<&Imported::dir>("dir",
                                        "Selected absolute config directory: the import root, or the\n"
                                        "flake's subdirectory inside it."),
                  field<&Imported::changed>("changed", kChangedDoc),
                  field<&Imported::flake_dir>("flakeDir",
                                              "Subdirectory (relative to the import root) the flake was found\n"
                                              "in, when not the root itself."),
              },
              "A flake was found and the config directory now points at it."),
          wire::alternative<R, Choice>(
              "needsFlakeDirChoice",
              {
                  field<&Choice::clone_dir>("cloneDir", "Absolute directory holding the imported tree."),
                  field<&Choice::flake_dirs>("flakeDirs",
                                             "Directories containing a flake.nix, relative to `clone_dir`,\n"
                                             "shallowest first."),
              },
              "Several nested flake candidates were found and no root flake broke the\n"
              "tie. Nothing was finalized: the imported tree is kept at `clone_dir`\n"
              "for the user to choose from (`config.finalizeImport`) or discard\n"
              "(`config.discardImport`)."),
      });
  return info;
}

// One shape serves several kinds of edit and does not say which was applied, so the caller has to
// know what it asked for.
const wire::RecordInfo<ConfigEditApplyResult>& wire_info(wire::Tag<ConfigEditApplyResult>) {
  static const auto info = wire::record<ConfigEditApplyResult>(
      "ConfigEditApplyResult", "Result of a managed-edit apply operation (homebrew, system-defaults, etc.).",
      {
          field<&ConfigEditApplyResult::ok>("ok", "Whether the config edit was applied."),
          field<&ConfigEditApplyResult::count>("count", "Number of items applied."),
      });
  return info;
}

}  // namespace ravlin::shared_types
