/*
 * Finds what Homebrew has installed but the Nix configuration does not declare, and writes chosen
 * names into that configuration. The installed side comes from brew itself, the declared side from
 * nix eval or, when that fails, from parsing known files; the declared side also says which file
 * to write to. The two functions that take an AppHandle check the request against a fresh scan,
 * prepare a managed edit, change the files, read the git status and finalize. Once the edit is
 * prepared, a failed change or git status goes through restore_after_failed_edit.
 */
#include "managed_edits/homebrew_adopt.hpp"

#include <algorithm>
#include <array>

#include "evolve/nix_file_editor/apply.hpp"
#include "evolve/nix_file_editor/render.hpp"
#include "git/query.hpp"
#include "logging/log.hpp"
#include "managed_edits/files.hpp"
#include "managed_edits/managed_edit.hpp"
#include "process/process.hpp"
#include "state/ui_prefs.hpp"
#include "system/nix/command.hpp"
#include "system/nix_ast_lists.hpp"
#include "utils/files.hpp"
#include "utils/lines.hpp"
#include "utils/text.hpp"

namespace ravlin::managed_edits::homebrew_adopt {

namespace {

namespace fs = std::filesystem;
using shared_types::HomebrewItem;
using shared_types::HomebrewItemType;
using shared_types::HomebrewState;

constexpr std::string_view kTarget = "ravlin::managed_edits::homebrew_adopt";

// The module tree of ".ravlin": the tree module that imports every module
// folder, the Homebrew module reading its data, its description, its data.
constexpr std::string_view kTreeModule =
    "# Ravlin official modules. Agents may edit data.json files under this tree,\n"
    "# but must not edit Nix implementation files here.\n"
    "{ lib, ... }:\n"
    "\n"
    "let\n"
    "  entries = builtins.readDir ./.;\n"
    "  moduleNames = lib.attrNames (\n"
    "    lib.filterAttrs (\n"
    "      name: type: type == \"directory\" && builtins.pathExists (./. + \"/${name}/default.nix\")\n"
    "    ) entries\n"
    "  );\n"
    "in\n"
    "{\n"
    "  imports = map (name: ./. + \"/${name}\") moduleNames;\n"
    "}\n";

// A key missing from data.json counts as an empty list, and onActivation is set only when the data
// has it. mkDefault lets another module's plain `enable` setting win over this one.
constexpr std::string_view kHomebrewModule =
    "{ lib, ... }:\n"
    "\n"
    "let\n"
    "  data = builtins.fromJSON (builtins.readFile ./data.json);\n"
    "in\n"
    "{\n"
    "  homebrew = {\n"
    "    enable = lib.mkDefault true;\n"
    "    taps = data.taps or [ ];\n"
    "    brews = data.brews or [ ];\n"
    "    casks = data.casks or [ ];\n"
    "  }\n"
    "  // lib.optionalAttrs (data ? onActivation) {\n"
    "    onActivation = data.onActivation;\n"
    "  };\n"
    "}\n";

constexpr std::string_view kHomebrewMeta =
    "{\n"
    "  \"name\": \"Homebrew\",\n"
    "  \"author\": \"Ravlin Official\",\n"
    "  \"description\": \"Official Homebrew support for managing taps, formulae, and casks through nix-darwin.\",\n"
    "  \"tags\": [\"devtools\", \"app-management\"]\n"
    "}\n";

// The top level has to be an object and the lists arrays, or merge_json_array refuses to add
// names.
constexpr std::string_view kEmptyData =
    "{\n"
    "  \"taps\": [],\n"
    "  \"brews\": [],\n"
    "  \"casks\": []\n"
    "}\n";

// A Nix-file target that does not exist yet starts as this.
constexpr std::string_view kNixTemplate =
    "{ config, pkgs, ... }:\n"
    "\n"
    "{\n"
    "  homebrew = {\n"
    "    taps = [ ];\n"
    "    brews = [ ];\n"
    "    casks = [ ];\n"
    "  };\n"
    "}\n";

// Reduces each entry of the evaluated option to its name, so that the output is three arrays of
// strings: a brew entry with name "wget" comes out as "wget". strings_at skips elements that are
// not strings, so whole entries would read as empty lists.
constexpr std::string_view kEvalExpression =
    "cfg: {\n"
    "  brews = builtins.map (x: x.name) cfg.brews;\n"
    "  casks = builtins.map (x: x.name) cfg.casks;\n"
    "  taps = builtins.map (x: x.name) cfg.taps;\n"
    "}";

std::uint64_t now_seconds() { return utils::unix_now(); }

// Builds the command without running it. It gets a copy of the current environment in which only
// PATH is replaced; this process's own environment stays as it is.
process::Command brew(std::vector<std::string> args) {
  process::Command command("brew", std::move(args));
  process::Environment env = process::current_environment();
  env["PATH"] = system::nix::nix_search_path();
  command.env = std::move(env);
  return command;
}

// Output lines of a brew run: invalid bytes replaced, a final line break
// adds no empty line, a carriage return before a line feed is dropped.
std::vector<std::string> lines_of(std::string_view output) {
  // The lines are views into this string, so each is copied before it goes out of scope. For
  // example, "git\r\nwget\n" gives "git" and "wget".
  const std::string text = utils::to_valid_utf8(output);
  std::vector<std::string> lines;
  for (const std::string_view line : utils::lines(text, utils::CarriageReturn::BeforeLineFeed))
    lines.emplace_back(line);
  return lines;
}

// The lines one brew run prints, or why it printed none.
Result<std::vector<std::string>> brew_list(std::vector<std::string> args, std::string_view what) {
  auto out = process::run(brew(std::move(args)));
  if (!out)
    return fail(rephrased(out.error(), "failed to scan Homebrew {}: brew could not be started: {}", what,
                          out.error().message()));
  if (!out->status.success()) {
    logging::warn(kTarget, "failed to scan Homebrew {}: brew command returned non-zero exit code", what);
    // Only the first line of stderr goes into the error, trimmed and shortened. Without a line
    // break find gives npos and substr takes the whole text; if the line is blank, the message
    // ends without a reason.
    const std::string_view err = out->stderr_text;
    const std::string_view complaint = utils::trim_unicode(err.substr(0, err.find('\n')));
    if (complaint.empty()) return fail("failed to scan Homebrew {}: brew command returned non-zero exit code", what);
    return fail("failed to scan Homebrew {}: brew command returned non-zero exit code: {}", what,
                utils::truncate_with_ellipsis(utils::to_valid_utf8(complaint), 200));
  }
  return lines_of(out->stdout_text);
}

// The string elements of an array member of a JSON object.
std::vector<std::string> strings_at(const wire::Value& value, const char* key) {
  // Tolerant by design of its checks: a value that is no object, a missing key or a member that is
  // no array gives an empty list, and other elements are skipped. {"brews":["wget",3]} gives just
  // "wget" for "brews".
  std::vector<std::string> out;
  if (!value.is_object()) return out;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// The names of the first list that are missing from the second, in the first list's order and
// compared exactly. Installed git and wget with declared git leaves wget.
std::vector<std::string> diff_list(const std::vector<std::string>& installed,
                                   const std::vector<std::string>& declared) {
  std::vector<std::string> out;
  for (const auto& name : installed) {
    if (std::find(declared.begin(), declared.end(), name) == declared.end()) out.push_back(name);
  }
  return out;
}

// The counterpart of diff_list: keeps the requested names that are also allowed, in the requested
// order. Requested wget and jq with allowed jq and git gives jq. A name requested twice stays
// twice; merge_json_array drops the repeat later for JSON targets.
std::vector<std::string> kept(const std::vector<std::string>& requested, const std::vector<std::string>& allowed) {
  std::vector<std::string> out;
  for (const auto& name : requested) {
    if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) out.push_back(name);
  }
  return out;
}

// Written pretty with sorted keys and one final line break.
Result<void> write_data(const fs::path& file, const wire::Value& data) {
  if (auto written = files::write_in_place(file, wire::dump(data, wire::Style::Pretty) + "\n"); !written) {
    return std::unexpected(Error(written.error()).add_context(fmt::format("failed to write '{}'", file.string())));
  }
  return {};
}

// The file layer's own error is replaced by one that names the target as it was given.
Result<fs::path> resolved_target(const fs::path& dir, std::string_view target) {
  auto path = files::inside(dir, target);
  if (!path) return fail("invalid homebrew write target '{}'", target);
  return *path;
}

std::string_view kind_name(HomebrewItemType type) {
  switch (type) {
    case HomebrewItemType::Tap:
      return "tap";
    case HomebrewItemType::Cask:
      return "cask";
    case HomebrewItemType::Brew:
      return "brew";
  }
  return "";
}

// Log form of an optional target: a quoted and escaped string inside Some(...), or None.
std::string shown(const std::optional<std::string>& target) {
  return target ? fmt::format("Some({:?})", *target) : std::string("None");
}

}  // namespace

// Runs brew each time it is called. Failing to start and exiting with a failure both count as not
// installed.
bool is_homebrew_installed() {
  auto out = process::run(brew({"--version"}));
  return out && out->status.success();
}

// The states built in this file start here, with empty lists and the present time as last_checked;
// callers fill in the lists afterwards.
HomebrewState make_homebrew_state(bool installed, std::optional<std::string> write_target) {
  HomebrewState state;
  state.is_installed = installed;
  state.write_target = std::move(write_target);
  state.last_checked = now_seconds();
  return state;
}

Result<HomebrewState> scan_homebrew() {
  HomebrewState state = make_homebrew_state(is_homebrew_installed(), std::nullopt);
  // With --installed-on-request, formulae that came in only as dependencies are left out, so they
  // are not offered for adoption.
  auto brews = brew_list({"list", "--installed-on-request", "--formula"}, "brews");
  auto casks = brew_list({"list", "--cask"}, "casks");
  auto taps = brew_list({"tap"}, "taps");
  // Where Homebrew runs, a list it could not give is no empty list.
  for (const auto* listed : {&brews, &casks, &taps}) {
    if (!*listed && state.is_installed)
      return fail(rephrased(listed->error(), "could not scan Homebrew: {}", listed->error().message()));
  }
  // A failed list gets this far only when brew is not installed, and then becomes empty. The scan
  // therefore succeeds without Homebrew, and callers that need it must look at is_installed or at
  // the names.
  state.brews = std::move(brews).value_or(std::vector<std::string>{});
  state.casks = std::move(casks).value_or(std::vector<std::string>{});
  for (auto& tap : std::move(taps).value_or(std::vector<std::string>{})) {
    // Homebrew's own default taps need no declaration. The comparison is by prefix, so a tap such
    // as homebrew/cask-fonts is left out too.
    if (tap.starts_with("homebrew/core") || tap.starts_with("homebrew/cask")) continue;
    state.taps.push_back(std::move(tap));
  }
  return state;
}

namespace {

// Asks nix for the host's evaluated homebrew option. An unusable path, a failed run or output that
// is not JSON is an error, which load_nix_homebrew answers with its fallback. write_target stays
// empty here, as an evaluated value does not tell which file it came from.
Result<HomebrewState> evaluate_homebrew(const fs::path& config_dir, std::string_view host) {
  const std::string dir = config_dir.string();
  if (!utils::is_valid_utf8(dir)) return fail("invalid config dir path");
  const std::string attribute = TRY(system::nix::host_attribute(host, ".config.homebrew"));
  process::Command command = system::nix::nix_command(dir);
  command.args = {"eval", "--json", "--apply", std::string(kEvalExpression), attribute};
  const process::Output out = TRY(system::nix::run_nix(command));
  if (!out.status.success()) {
    // A process that ended without an exit code, as after a signal, is reported as -1.
    return fail("nix eval failed with exit code {}: {}", out.status.code.value_or(-1),
                system::nix::lossy(out.stderr_text));
  }
  auto value = wire::parse(out.stdout_text);
  if (!value) return fail("failed to parse nix eval output as JSON");
  // is_installed describes the machine, not the configuration, so it comes from running brew.
  HomebrewState state = make_homebrew_state(is_homebrew_installed(), std::nullopt);
  state.brews = strings_at(*value, "brews");
  state.casks = strings_at(*value, "casks");
  state.taps = strings_at(*value, "taps");
  return state;
}

}  // namespace

// Has no failure of its own. Evaluation is preferred because it sees the lists merged from all
// modules, whereas the fallback reads a single file and can miss names declared elsewhere; such
// names then look undeclared in the diff.
HomebrewState load_nix_homebrew(const fs::path& config_dir, std::string_view host) {
  auto evaluated = evaluate_homebrew(config_dir, host);
  if (!evaluated) {
    logging::warn(kTarget, "load_nix_homebrew: nix eval failed, falling back to heuristic config parse: {}",
                  evaluated.error());
    return load_nix_config_homebrew(config_dir);
  }
  logging::debug(kTarget,
                 "load_nix_eval_homebrew: loaded state from nix-eval: brew count={}, cask count={}, tap count={}",
                 evaluated->brews.size(), evaluated->casks.size(), evaluated->taps.size());
  // The file parse runs here only for its write target; the lists it found are dropped in favour
  // of the evaluated ones.
  evaluated->write_target = load_nix_config_homebrew(config_dir).write_target;
  return std::move(*evaluated);
}

// Looks at the Ravlin data file, then the Homebrew module, then the flake-parts file. The first
// usable one supplies both the lists and the write target; nothing is merged across files. A data
// file that cannot be read or parsed is logged and passed over.
HomebrewState load_nix_config_homebrew(const fs::path& config_dir) {
  HomebrewState state = make_homebrew_state(is_homebrew_installed(), std::nullopt);
  const fs::path data_file = config_dir / kRavlinDataTarget;
  if (files::present(data_file)) {
    auto data = read_homebrew_data(data_file);
    if (data) {
      HomebrewState from_data = make_homebrew_state(is_homebrew_installed(), std::string(kRavlinDataTarget));
      from_data.casks = strings_at(*data, "casks");
      from_data.brews = strings_at(*data, "brews");
      from_data.taps = strings_at(*data, "taps");
      return from_data;
    }
    logging::warn(kTarget, "failed to read Ravlin Homebrew data from '{}': {}", data_file.string(), data.error());
  }
  auto read_lists = [&](std::string_view target, bool short_paths) {
    // Set before the read, so a file that is present but unreadable is still the write target,
    // with empty lists.
    state.write_target = std::string(target);
    const auto text = utils::read_file(config_dir / target);
    if (!text) return;
    const auto lists = system::nix_ast_lists::parse_string_lists_by_attrpath(*text);
    auto list = [&](const std::string& name) -> std::vector<std::string> {
      // The full path such as homebrew.casks wins, even with an empty list. Plain casks is tried
      // only if the full path is missing and short_paths is set.
      if (auto it = lists.find("homebrew." + name); it != lists.end()) return it->second;
      if (short_paths) {
        if (auto it = lists.find(name); it != lists.end()) return it->second;
      }
      return {};
    };
    state.casks = list("casks");
    state.brews = list("brews");
    state.taps = list("taps");
  };
  // When neither file is present write_target stays empty, which apply_homebrew_import takes as
  // the sign to set up the Ravlin module and import it.
  if (files::present(config_dir / kHomebrewModuleTarget)) {
    read_lists(kHomebrewModuleTarget, true);
  } else if (files::present(config_dir / kFlakePartsTarget)) {
    read_lists(kFlakePartsTarget, false);
  }
  logging::debug(kTarget,
                 "load_nix_config_homebrew: loaded state from nix config: brew count={}, cask count={}, tap count={}",
                 state.brews.size(), state.casks.size(), state.taps.size());
  return state;
}

Result<wire::Value> read_homebrew_data(const fs::path& file) {
  // A missing file gives the same empty lists as a new one, so that callers can merge into the
  // result directly. A dangling link counts as present and fails at the read instead.
  if (!files::present(file)) {
    return wire::Value{
        {"taps", wire::Value::array()}, {"brews", wire::Value::array()}, {"casks", wire::Value::array()}};
  }
  auto text = utils::read_file(file);
  if (!text) {
    return std::unexpected(
        Error(text.error()).add_context(fmt::format("failed to read Homebrew data file '{}'", file.string())));
  }
  auto value = wire::parse(*text);
  if (!value) {
    return std::unexpected(
        Error(value.error()).add_context(fmt::format("failed to parse Homebrew data file '{}'", file.string())));
  }
  // Any valid JSON is returned, an object or not; merge_json_array checks the shape when there are
  // names to add.
  return std::move(*value);
}

// Works in one direction: names declared but not installed do not appear. is_installed comes from
// the installed side and write_target from the declared side, since only the latter knows the
// files.
HomebrewState compute_homebrew_diff(const HomebrewState& installed, const HomebrewState& declared) {
  HomebrewState diff = make_homebrew_state(installed.is_installed, declared.write_target);
  diff.casks = diff_list(installed.casks, declared.casks);
  diff.brews = diff_list(installed.brews, declared.brews);
  diff.taps = diff_list(installed.taps, declared.taps);
  return diff;
}

// A failed scan ends this with an error, while a failed nix evaluation only falls back. Without
// Homebrew the installed lists are empty, and so is the diff.
Result<HomebrewState> get_homebrew_state_diff(const fs::path& config_dir, std::string_view host) {
  const HomebrewState installed = TRY(scan_homebrew());
  const HomebrewState declared = load_nix_homebrew(config_dir, host);
  return compute_homebrew_diff(installed, declared);
}

// A submitted diff can narrow the fresh one but not widen it. Requested wget and jq, with only
// wget installed and nothing declared, gives wget; jq is dropped without an error. The write
// target is the fresh one, whatever was submitted.
HomebrewState sanitize_homebrew_diff(const HomebrewState& requested, const HomebrewState& installed,
                                     const HomebrewState& declared) {
  HomebrewState fresh = compute_homebrew_diff(installed, declared);
  HomebrewState out = make_homebrew_state(fresh.is_installed, fresh.write_target);
  out.last_checked = fresh.last_checked;
  out.casks = kept(requested.casks, fresh.casks);
  out.brews = kept(requested.brews, fresh.brews);
  out.taps = kept(requested.taps, fresh.taps);
  return out;
}

Result<void> merge_json_array(wire::Value& data, std::string_view key, const std::vector<std::string>& names) {
  // With no names the data is neither checked nor changed, so a missing key is not created.
  if (names.empty()) return {};
  if (!data.is_object()) return fail("Homebrew data must be a JSON object");
  const std::string k(key);
  if (!data.contains(k)) data[k] = wire::Value::array();
  wire::Value& array = data[k];
  if (!array.is_array()) return fail("Homebrew data key '{}' must be an array", key);
  for (const auto& name : names) {
    // The array is searched again for each name, so a repeat within `names` is also added once:
    // ["git"] with git, wget, wget becomes ["git","wget"]. Existing elements keep their place, and
    // those that are not strings are left alone.
    const bool present = std::any_of(array.begin(), array.end(),
                                     [&](const wire::Value& v) { return v.is_string() && v == name; });
    if (!present) array.push_back(name);
  }
  return {};
}

Result<fs::path> ensure_ravlin_homebrew_module(const fs::path& config_dir) {
  // Resolved before the folder is created, so a path that leads out of the configuration is
  // refused while nothing has been made. Creating this folder creates .ravlin as well.
  const fs::path folder = TRY(files::inside(config_dir, ".ravlin/homebrew"));
  TRY_VOID(files::create_folders(folder));
  const std::array<std::pair<std::string_view, std::string_view>, 4> tree = {{
      {".ravlin/default.nix", kTreeModule},
      {".ravlin/homebrew/default.nix", kHomebrewModule},
      {".ravlin/homebrew/meta.json", kHomebrewMeta},
      {kRavlinDataTarget, kEmptyData},
  }};
  for (const auto& [relative, text] : tree) {
    const fs::path file = TRY(files::inside(config_dir, relative));
    // Existing files are left as they are. This keeps names already in data.json and makes the
    // function repeatable: a later call writes only what is missing.
    if (files::present(file)) continue;
    if (auto written = files::write_in_place(file, text); !written) {
      return std::unexpected(Error(written.error()).add_context(fmt::format("failed to write '{}'", file.string())));
    }
  }
  return TRY(files::inside(config_dir, kRavlinDataTarget));
}

Result<void> ensure_ravlin_module_import(const fs::path& config_dir) {
  const fs::path flake = config_dir / "flake.nix";
  if (!files::present(flake)) {
    return fail("cannot enable Ravlin Homebrew module because '{}' does not exist", flake.string());
  }
  auto text = utils::read_file(flake);
  if (!text) {
    return std::unexpected(
        Error(text.error()).add_context(fmt::format("failed to read flake file '{}'", flake.string())));
  }
  auto injected = managed_edit::inject_module_import(*text, "./.ravlin");
  if (!injected) {
    return std::unexpected(
        Error(injected.error())
            .add_context(fmt::format("failed to inject Ravlin module import into '{}'", flake.string())));
  }
  // Equal text means there was nothing to inject, so flake.nix is not rewritten.
  if (*injected == *text) return {};
  if (auto written = files::write_in_place(flake, *injected); !written) {
    return std::unexpected(
        Error(written.error()).add_context(fmt::format("failed to write flake file '{}'", flake.string())));
  }
  return {};
}

// Writes in one of two ways, chosen by the target's ending: .json data is merged and written
// whole, any other file gets semantic Nix edits. An empty diff succeeds without touching a file.
// Changes made before a failure are not undone here; apply_homebrew_diff passes the error on to
// the restore.
Result<void> apply_homebrew_import(const HomebrewState& diff, const fs::path& config_dir, bool auto_format) {
  if (diff.casks.empty() && diff.brews.empty() && diff.taps.empty()) return {};
  std::string target;
  if (diff.write_target) {
    target = *diff.write_target;
  } else {
    target = std::string(kRavlinDataTarget);
    const fs::path flake = config_dir / "flake.nix";
    // Checked ahead of the writes, because ensure_ravlin_module_import at the end would fail for
    // the same reason only after the module files had been created.
    if (!files::present(flake)) {
      return fail("cannot enable Ravlin Homebrew module because '{}' does not exist", flake.string());
    }
  }

  if (target.ends_with(".json")) {
    fs::path file;
    if (target == kRavlinDataTarget) {
      // Also puts back module files that are missing beside the data file.
      file = TRY(ensure_ravlin_homebrew_module(config_dir));
    } else {
      file = TRY(resolved_target(config_dir, target));
    }
    TRY_VOID(files::create_folders(file.parent_path()));
    wire::Value data = TRY(read_homebrew_data(file));
    // The three merges work in memory, so a key of the wrong type fails before the data file is
    // written.
    TRY_VOID(merge_json_array(data, "taps", diff.taps));
    TRY_VOID(merge_json_array(data, "brews", diff.brews));
    TRY_VOID(merge_json_array(data, "casks", diff.casks));
    TRY_VOID(write_data(file, data));
    // The import is added only when no target was found. It comes last, so that the flake refers
    // to the module once its files exist.
    if (!diff.write_target) TRY_VOID(ensure_ravlin_module_import(config_dir));
    return {};
  }

  const fs::path file = TRY(resolved_target(config_dir, target));
  if (!files::present(file)) {
    TRY_VOID(files::create_folders(file.parent_path()));
    TRY_VOID(files::write_in_place(file, kNixTemplate));
  }
  const std::array<std::pair<const char*, const std::vector<std::string>*>, 3> lists = {
      {{"homebrew.taps", &diff.taps}, {"homebrew.brews", &diff.brews}, {"homebrew.casks", &diff.casks}}};
  // Each list with names is an edit of its own, adding the names as quoted Nix strings at its
  // path; empty lists are skipped. The edit takes the relative target, as the directory is passed
  // separately.
  for (const auto& [path, names] : lists) {
    if (names->empty()) continue;
    shared_types::SemanticFileEdit edit{target, shared_types::FileEditAction{shared_types::FileEditAction::Add{
                                                    path, evolve::nix_file_editor::nix_quote_values(*names)}}};
    TRY_VOID(evolve::nix_file_editor::apply_semantic_edit(config_dir, edit, auto_format, nullptr));
  }
  return {};
}

// Sorts the items by kind and adds them to the Ravlin data file, even if the configuration
// declares Homebrew elsewhere. Names are trimmed and blank ones skipped; if none is left it fails
// before touching a file. Returns the path of the data file.
Result<fs::path> add_homebrew_items_to_config(const fs::path& config_dir, const std::vector<HomebrewItem>& items) {
  if (items.empty()) return fail("at least one Homebrew item is required");
  std::vector<std::string> casks, brews, taps;
  for (const auto& item : items) {
    std::string name(utils::trim_unicode(item.name));
    if (name.empty()) continue;
    switch (item.item_type) {
      case HomebrewItemType::Cask:
        casks.push_back(std::move(name));
        break;
      case HomebrewItemType::Brew:
        brews.push_back(std::move(name));
        break;
      case HomebrewItemType::Tap:
        taps.push_back(std::move(name));
        break;
    }
  }
  if (casks.empty() && brews.empty() && taps.empty()) return fail("at least one named Homebrew item is required");
  // Comes first so that a missing flake.nix stops the edit before any module file is created.
  TRY_VOID(ensure_ravlin_module_import(config_dir));
  const fs::path file = TRY(ensure_ravlin_homebrew_module(config_dir));
  wire::Value data = TRY(read_homebrew_data(file));
  TRY_VOID(merge_json_array(data, "casks", casks));
  TRY_VOID(merge_json_array(data, "brews", brews));
  TRY_VOID(merge_json_array(data, "taps", taps));
  TRY_VOID(write_data(file, data));
  return file;
}

Result<shared_types::ConfigEditApplyResult> apply_homebrew_diff(const platform::AppHandle& app, std::string_view host,
                                                                const HomebrewState& submitted, std::stop_token stop) {
  // The names to adopt are checked against a fresh scan: one that cannot be
  // made refuses the adoption before anything is touched.
  const HomebrewState installed = TRY(scan_homebrew());
  // A scan without Homebrew succeeds with empty lists, which would turn every submitted name into
  // a silent drop; refusing here gives a clear error instead.
  if (!installed.is_installed) return fail("could not scan Homebrew: brew is not installed or does not run");
  const auto context = TRY(managed_edit::prepare_managed_edit(app));
  const fs::path dir = context.config_dir;
  const HomebrewState declared = load_nix_homebrew(dir, host);
  const HomebrewState diff = sanitize_homebrew_diff(submitted, installed, declared);
  // A different submitted target is only logged; the edit below goes by the fresh diff.
  if (submitted.write_target != diff.write_target) {
    logging::warn(kTarget, "[apply_homebrew] corrected submitted Homebrew write target from {} to {}",
                  shown(submitted.write_target), shown(diff.write_target));
  }
  if (auto applied = apply_homebrew_import(diff, dir, state::ui_prefs::auto_format_nix_files(app)); !applied) {
    return std::unexpected(managed_edit::restore_after_failed_edit(
        context, "apply_homebrew", Error(applied.error()).add_context("Failed to apply Homebrew diff")));
  }
  auto status = git::query::status(dir);
  if (!status) {
    return std::unexpected(managed_edit::restore_after_failed_edit(
        context, "apply_homebrew",
        Error(status.error()).add_context("Failed to get working tree status for evolve state")));
  }
  // Counts the names left after sanitizing. It can be 0, in which case the import changed nothing
  // and the edit is still finalized.
  const std::uint64_t count = diff.casks.size() + diff.brews.size() + diff.taps.size();
  return managed_edit::finalize_managed_edit(app, context, *status, "apply_homebrew", count, stop);
}

Result<shared_types::ConfigEditApplyResult> add_homebrew_items(const platform::AppHandle& app,
                                                               const std::vector<HomebrewItem>& items,
                                                               std::stop_token stop) {
  if (items.empty()) return fail("at least one Homebrew item is required");
  // Counts items whose trimmed name is not empty, repeats included: "git", " " and "git" give 2.
  std::uint64_t count = 0;
  for (const auto& item : items) {
    if (!utils::trim_unicode(item.name).empty()) ++count;
  }
  if (count == 0) return fail("at least one named Homebrew item is required");

  const HomebrewState installed = TRY(scan_homebrew());
  // One name that is not installed refuses the whole request before the edit is prepared. Each
  // name is looked up in the list of its own kind, so a cask submitted as a brew is not found.
  // Without Homebrew the lists are empty and the first name is refused.
  for (const auto& item : items) {
    const std::string_view name = utils::trim_unicode(item.name);
    if (name.empty()) continue;
    const std::vector<std::string>& listed = item.item_type == HomebrewItemType::Cask   ? installed.casks
                                             : item.item_type == HomebrewItemType::Brew ? installed.brews
                                                                                        : installed.taps;
    if (std::find(listed.begin(), listed.end(), name) == listed.end()) {
      return fail("Homebrew {} '{}' is not installed on this Mac", kind_name(item.item_type),
                  utils::to_valid_utf8(name));
    }
  }

  const auto context = TRY(managed_edit::prepare_managed_edit(app));
  if (auto added = add_homebrew_items_to_config(context.config_dir, items); !added) {
    return std::unexpected(managed_edit::restore_after_failed_edit(
        context, "add_homebrew_items", Error(added.error()).add_context("Failed to add Homebrew items")));
  }
  auto status = git::query::status(context.config_dir);
  if (!status) {
    return std::unexpected(managed_edit::restore_after_failed_edit(
        context, "add_homebrew_items",
        Error(status.error()).add_context("Failed to get working tree status for evolve state")));
  }
  // count is the number of named items asked for, not of those newly written: a name already in
  // the data file is counted although the merge skips it.
  return managed_edit::finalize_managed_edit(app, context, *status, "add_homebrew_items", count, stop);
}

}  // namespace ravlin::managed_edits::homebrew_adopt
