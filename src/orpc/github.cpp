/*
 * Exposes the GitHub client's operations as procedures and describes their two input records for
 * the wire. A handler calls the client with the application handle and passes the result through
 * answer, which logs a failure under this group's target and unwraps a success. Import takes
 * another path: the configuration group does the work and receives the key to report failures
 * under.
 */
#include "orpc/github.hpp"

#include "orpc/config.hpp"
#include "orpc/helpers.hpp"
#include "sync/github_client.hpp"

namespace ravlin::orpc::github {

namespace gh = ravlin::sync::github_client;

const wire::RecordInfo<GithubBootstrapStatusInput>& wire_info(wire::Tag<GithubBootstrapStatusInput>) {
  using S = GithubBootstrapStatusInput;
  // Built on the first call and shared afterwards; being a function static, it outlives the
  // returned reference.
  static const auto info = wire::record<S>("GithubBootstrapStatusInput", "", {wire::field<&S::state>("state")});
  return info;
}

const wire::RecordInfo<GithubImportInput>& wire_info(wire::Tag<GithubImportInput>) {
  using S = GithubImportInput;
  // The wire keys are camel case while the members are not: a request sends "repoRef", which fills
  // repo_ref.
  static const auto info = wire::record<S>(
      "GithubImportInput", "", {wire::field<&S::repo_ref>("repoRef"), wire::field<&S::dir_name>("dirName")});
  return info;
}

RpcError github_err(std::string_view procedure, const Error& error) {
  return helpers::internal_err_logged_as(kLogTarget, procedure, error);
}

namespace {

// The key must be the full procedure name, since it is what the log line shows as the command.
template <typename T>
HandlerResult<T> answer(std::string_view key, Result<T> result) {
  if (!result) return std::unexpected(github_err(key, result.error()));
  // A void result holds no value to move out, so success is an empty result; the other branch
  // would not compile for it.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

Router routes() {
  using namespace shared_types;
  Router group;
  group.add("bootstrapStart", procedure([](const OrpcCtx& ctx) -> HandlerResult<GithubConnectStart> {
              return answer("github.bootstrapStart", gh::bootstrap_start(ctx.app));
            }));
  group.add("bootstrapStatus",
            procedure<GithubBootstrapStatusInput>(
                [](const OrpcCtx& ctx, GithubBootstrapStatusInput in) -> HandlerResult<GithubBootstrapStatus> {
                  return answer("github.bootstrapStatus", gh::bootstrap_status(ctx.app, in.state));
                }));
  group.add("connectStart", procedure([](const OrpcCtx& ctx) -> HandlerResult<GithubConnectStart> {
              return answer("github.connectStart", gh::connect_start(ctx.app));
            }));
  group.add("status", procedure([](const OrpcCtx& ctx) -> HandlerResult<GithubStatus> {
              return answer("github.status", gh::status(ctx.app));
            }));
  group.add("listRepos", procedure([](const OrpcCtx& ctx) -> HandlerResult<std::vector<GithubRepo>> {
              return answer("github.listRepos", gh::list_repos(ctx.app));
            }));
  group.add("disconnect", procedure([](const OrpcCtx& ctx) -> HandlerResult<void> {
              return answer("github.disconnect", gh::disconnect(ctx.app));
            }));
  // No answer wrapper here: the result of import_github is returned as it is, and the key goes
  // along as an argument.
  group.add("import", procedure<GithubImportInput>([](const OrpcCtx& ctx, GithubImportInput in) {
              return config::import_github(ctx, "github.import", {std::move(in.repo_ref), std::move(in.dir_name)});
            }));
  Router root;
  // Nesting supplies the prefix, so "status" in the group is reached as "github.status".
  root.nest("github", std::move(group));
  return root;
}

}  // namespace ravlin::orpc::github
