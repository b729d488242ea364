#pragma once
// Results of the core commands and procedures: the application
// configuration, the generic acknowledgement, setting the configuration
// directory, the AI command-line tools, Nix, a rollback erase, a dry-run
// build, importing a configuration and applying an app-made edit. They carry
// only what the command produced; live state reaches the front end through
// the "_changed" events. Written only.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wire/record.hpp"

namespace ravlin::shared_types {

struct Config {
  std::string config_dir;
  std::optional<std::string> host_attr;
  bool operator==(const Config&) const = default;
};

struct OkResult {
  bool ok = true;
  bool operator==(const OkResult&) const = default;
};

struct SetDirResult {
  std::string dir;
  bool changed = false;
  bool operator==(const SetDirResult&) const = default;
};

struct CliToolsState {
  bool claude = false;
  bool codex = false;
  bool opencode = false;
  bool operator==(const CliToolsState&) const = default;
};

struct NixCheckResult {
  bool installed = false;
  std::optional<std::string> version;
  bool darwin_rebuild_available = false;
  bool operator==(const NixCheckResult&) const = default;
};

struct RollbackResult {
  std::optional<std::string> rollback_store_path;
  std::optional<std::int64_t> rollback_changeset_id;
  bool operator==(const RollbackResult&) const = default;
};

struct BuildCheckResult {
  bool passed = false;
  std::string output;
  bool operator==(const BuildCheckResult&) const = default;
};

// Tagged on "status": the configuration was imported, or several nested
// flakes were found and the user has to choose one.
struct ImportConfigResult {
  struct Imported {
    std::string dir;
    bool changed = false;
    std::optional<std::string> flake_dir;  // relative to the import root; none at the root
    bool operator==(const Imported&) const = default;
  };
  struct NeedsFlakeDirChoice {
    std::string clone_dir;
    std::vector<std::string> flake_dirs;  // relative to clone_dir, shallowest first
    bool operator==(const NeedsFlakeDirChoice&) const = default;
  };
  std::variant<Imported, NeedsFlakeDirChoice> value = Imported{};
  bool operator==(const ImportConfigResult&) const = default;
};

struct ConfigEditApplyResult {
  bool ok = false;
  std::uint64_t count = 0;
  bool operator==(const ConfigEditApplyResult&) const = default;
};

const wire::RecordInfo<Config>& wire_info(wire::Tag<Config>);
const wire::RecordInfo<OkResult>& wire_info(wire::Tag<OkResult>);
const wire::RecordInfo<SetDirResult>& wire_info(wire::Tag<SetDirResult>);
const wire::RecordInfo<CliToolsState>& wire_info(wire::Tag<CliToolsState>);
const wire::RecordInfo<NixCheckResult>& wire_info(wire::Tag<NixCheckResult>);
const wire::RecordInfo<RollbackResult>& wire_info(wire::Tag<RollbackResult>);
const wire::RecordInfo<BuildCheckResult>& wire_info(wire::Tag<BuildCheckResult>);
const wire::UnionInfo<ImportConfigResult>& wire_info(wire::Tag<ImportConfigResult>);
const wire::RecordInfo<ConfigEditApplyResult>& wire_info(wire::Tag<ConfigEditApplyResult>);

}  // namespace ravlin::shared_types
