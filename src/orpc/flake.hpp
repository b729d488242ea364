#pragma once
// The procedure groups "flake" and "path": whether a flake.nix exists (in the
// configuration directory or a given one), which directories of a tree hold
// one, the default starter configuration, the hosts the configuration
// defines; whether a typed path is a directory and its absolute form.

#include <optional>
#include <string>

#include "orpc/router.hpp"
#include "wire/record.hpp"

namespace ravlin::orpc::flake {

struct FlakeExistsAtInput {
  std::string dir;
};
struct FlakeLocateInput {
  std::string dir;
};
struct BootstrapDefaultConfigInput {
  std::string hostname;
  std::optional<std::string> template_id;
};

const wire::RecordInfo<FlakeExistsAtInput>& wire_info(wire::Tag<FlakeExistsAtInput>);
const wire::RecordInfo<FlakeLocateInput>& wire_info(wire::Tag<FlakeLocateInput>);
const wire::RecordInfo<BootstrapDefaultConfigInput>& wire_info(wire::Tag<BootstrapDefaultConfigInput>);

// "exists", "existsAt", "locate", "bootstrapDefault", "listHosts".
Router routes();

}  // namespace ravlin::orpc::flake

namespace ravlin::orpc::path {

struct PathExistsInput {
  std::string dir;
};
struct PathNormalizeInput {
  std::string input;
};

const wire::RecordInfo<PathExistsInput>& wire_info(wire::Tag<PathExistsInput>);
const wire::RecordInfo<PathNormalizeInput>& wire_info(wire::Tag<PathNormalizeInput>);

// "exists", "normalize".
Router routes();

}  // namespace ravlin::orpc::path
