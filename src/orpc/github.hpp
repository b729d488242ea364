#pragma once
// The procedure group "github": the GitHub connection brokered by the web
// server. A device without an account signs in through GitHub (bootstrap
// start, then status polls until complete, expired or fallbackRequired); a
// device with its device key starts the App installation, reads the
// connection, lists the reachable repositories, disconnects, and imports one
// as the configuration directory. The device key a completed bootstrap
// brings is stored and never answered.

#include <optional>
#include <string>
#include <string_view>

#include "orpc/error.hpp"
#include "orpc/router.hpp"
#include "utils/error.hpp"
#include "wire/record.hpp"

namespace ravlin::orpc::github {

inline constexpr std::string_view kLogTarget = "ravlin::orpc::github";

struct GithubBootstrapStatusInput {
  std::string state;
};
struct GithubImportInput {
  std::string repo_ref;
  std::optional<std::string> dir_name;
};
const wire::RecordInfo<GithubBootstrapStatusInput>& wire_info(wire::Tag<GithubBootstrapStatusInput>);
const wire::RecordInfo<GithubImportInput>& wire_info(wire::Tag<GithubImportInput>);

// The group's failures: "orpc error" under this module's target, answered
// with the top-level message.
RpcError github_err(std::string_view procedure, const Error& error);

// The group's procedures, already under "github." (the root the other
// groups are nested into): bootstrapStart, bootstrapStatus, connectStart,
// status, listRepos, disconnect, and import (the configuration group's
// repository import, failures under "github.import").
Router routes();

}  // namespace ravlin::orpc::github
