/*
 * Answers questions about flakes and paths, and writes a default configuration. Directories sent
 * by the caller go through `normalize_path_input` before the file system is touched, and a path it
 * rejects is an error. A path that is merely absent is an ordinary false in the existence checks.
 * The `wire_info` functions describe the inputs the handlers take.
 */
#include "orpc/flake.hpp"

#include <filesystem>
#include <system_error>

#include "bootstrap/default_config.hpp"
#include "bootstrap/discover.hpp"
#include "commands/config.hpp"
#include "commands/nix.hpp"
#include "orpc/helpers.hpp"
#include "state/config_dir.hpp"
#include "utils/text.hpp"

namespace ravlin::orpc {

namespace fs = std::filesystem;

namespace {

// Returns the unexpected value itself, so a handler of whatever result type can return it
// directly. `key` is the procedure's and `name` the command's.
std::unexpected<Error> named(std::string_view key, std::string_view name, const Error& error) {
  return std::unexpected<Error>(helpers::internal_err_named(key, name, error));
}

// Whether an entry named flake.nix (of any kind) is in the directory.
bool has_flake(const fs::path& dir) {
  // The link itself is examined, not its target, so a dangling flake.nix link still counts. A
  // missing directory gives false without throwing.
  std::error_code ec;
  return fs::exists(fs::symlink_status(dir / "flake.nix", ec));
}

}  // namespace

namespace flake {

// Found through the tag's type, so each input struct needs an overload of its own. The static is
// built once and outlives the callers.
const wire::RecordInfo<FlakeExistsAtInput>& wire_info(wire::Tag<FlakeExistsAtInput>) {
  using S = FlakeExistsAtInput;
  static const auto info = wire::record<S>("FlakeExistsAtInput", "", {wire::field<&S::dir>("dir")});
  return info;
}

const wire::RecordInfo<FlakeLocateInput>& wire_info(wire::Tag<FlakeLocateInput>) {
  using S = FlakeLocateInput;
  static const auto info = wire::record<S>("FlakeLocateInput", "", {wire::field<&S::dir>("dir")});
  return info;
}

const wire::RecordInfo<BootstrapDefaultConfigInput>& wire_info(wire::Tag<BootstrapDefaultConfigInput>) {
  using S = BootstrapDefaultConfigInput;
  // The wire name is "templateId" although the field is `template_id`; callers depend on the
  // quoted name.
  static const auto info = wire::record<S>(
      "BootstrapDefaultConfigInput", "",
      {wire::field<&S::hostname>("hostname"), wire::field<&S::template_id>("templateId")});
  return info;
}

Router routes() {
  Router r;
  r.add("exists", procedure([](const OrpcCtx& ctx) -> HandlerResult<bool> {
          // Two layers are unpacked: an outer failure means the setting couldn't be read, while an
          // empty inner value means none is set. The latter falls back to the canonical directory
          // and is no error.
          auto dir = state::config_dir::get_config_dir_if_set(ctx.app);
          if (!dir) return named("flake.exists", "flake_exists", dir.error());
          return has_flake(*dir ? fs::path(**dir) : commands::config::canonical_dir(ctx.app));
        }));
  r.add("existsAt", procedure<FlakeExistsAtInput>([](const OrpcCtx&, FlakeExistsAtInput in) -> HandlerResult<bool> {
          auto dir = utils::normalize_path_input(in.dir);
          if (!dir) return named("flake.existsAt", "flake_exists_at", dir.error());
          return has_flake(*dir);
        }));
  r.add("locate",
        procedure<FlakeLocateInput>([](const OrpcCtx&, FlakeLocateInput in) -> HandlerResult<std::vector<std::string>> {
          auto dir = utils::normalize_path_input(in.dir);
          if (!dir) return named("flake.locate", "flake_locate_at", dir.error());
          // The search stops at the depth set in `commands::config`, which keeps a huge tree from
          // being walked in full.
          return bootstrap::discover::find_flake_dirs(*dir, commands::config::kFlakeSearchDepth);
        }));
  r.add("bootstrapDefault",
        procedure<BootstrapDefaultConfigInput>([](const OrpcCtx& ctx,
                                                  BootstrapDefaultConfigInput in) -> HandlerResult<void> {
          // The view points into `in`, which lives until the handler returns, so it stays valid
          // during the call. An absent id stays absent and is not turned into an empty string.
          std::optional<std::string_view> template_id;
          if (in.template_id) template_id = *in.template_id;
          // Success has no value to pass on, so only the failure is turned into a record.
          if (auto made = bootstrap::default_config::bootstrap_with_template(ctx.app, in.hostname, template_id); !made)
            return std::unexpected<Error>(helpers::internal_err("flake.bootstrapDefault", made.error()));
          return {};
        }));
  r.add("listHosts", procedure([](const OrpcCtx& ctx) -> HandlerResult<std::vector<std::string>> {
          return helpers::answer_twin("flake.listHosts", commands::nix::flake_list_hosts(ctx.app));
        }));
  return r;
}

}  // namespace flake

namespace path {

const wire::RecordInfo<PathExistsInput>& wire_info(wire::Tag<PathExistsInput>) {
  using S = PathExistsInput;
  static const auto info = wire::record<S>("PathExistsInput", "", {wire::field<&S::dir>("dir")});
  return info;
}

const wire::RecordInfo<PathNormalizeInput>& wire_info(wire::Tag<PathNormalizeInput>) {
  using S = PathNormalizeInput;
  static const auto info = wire::record<S>("PathNormalizeInput", "", {wire::field<&S::input>("input")});
  return info;
}

Router routes() {
  Router r;
  r.add("exists", procedure<PathExistsInput>([](const OrpcCtx&, PathExistsInput in) -> HandlerResult<bool> {
          auto dir = utils::normalize_path_input(in.dir);
          if (!dir) return named("path.exists", "path_exists", dir.error());
          // A plain file or a missing path gives false, and so does a failed lookup, since the
          // error code is dropped. Links are followed here, so a link to a directory counts.
          std::error_code ec;
          return fs::is_directory(*dir, ec);
        }));
  r.add("normalize",
        procedure<PathNormalizeInput>([](const OrpcCtx&, PathNormalizeInput in) -> HandlerResult<std::string> {
          auto normalized = utils::normalize_path_input(in.input);
          if (!normalized) return named("path.normalize", "path_normalize", normalized.error());
          // A path may hold bytes that aren't UTF-8, but the answer is text, so it is made valid
          // first.
          return utils::to_valid_utf8(normalized->string());
        }));
  return r;
}

}  // namespace path

}  // namespace ravlin::orpc
