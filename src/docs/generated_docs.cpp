/*
 * Obtains the option files of the two sets, keeps them in a cache folder and builds a docs index
 * from them. The loader first tries the cached pair; failing that, each set goes through
 * read_or_generate_docs_json, which reuses its valid cache file unless forced and otherwise
 * evaluates a Nix expression, reduces the resulting options.json to the option file format,
 * validates it and stores it. The two sets share the folder but write separate files, so they can
 * be produced at the same time. The freshness record is written last, once both sets have
 * succeeded; if either fails, the files already in the folder are tried as a fallback.
 */
#include "docs/generated_docs.hpp"

#include <functional>
#include <optional>
#include <stop_token>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "logging/timer.hpp"
#include "os/files.hpp"
#include "process/process.hpp"
#include "shared_types/docs_cache.hpp"
#include "system/nix/command.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"
#include "wire/codec.hpp"

namespace ravlin::docs::generated_docs {

namespace fs = std::filesystem;
using docs_system::DocsIndex;
using docs_system::DocsSource;
using docs_system::kLogTarget;

namespace {

// The flakes are pinned to the revisions the shipped snapshots were taken
// from: the expressions are evaluated with --impure in the background without
// the user asking, so what they fetch and run must be fixed code, not
// whatever a branch holds that day. Move the pins with each release.
constexpr std::string_view kExpressionStart = "\nlet\n  ";

// Both binding blocks must define `pkgs` and `eval`, because kExpressionEnd reads those two names.
// With `_module.check` off, the module system does not reject definitions of undeclared options.
// The host values are placeholders for the evaluation.
constexpr std::string_view kNixDarwinBindings =
    "\n"
    "        flake = builtins.getFlake \"github:nix-darwin/nix-darwin/adda04f0bf4819575b1978c2f8d78401b3c2be12\";\n"
    "        pkgs = import flake.inputs.nixpkgs {};\n"
    "        eval = flake.lib.darwinSystem {\n"
    "          inherit pkgs;\n"
    "          modules = [{\n"
    "            _module.check = false;\n"
    "            networking.hostName = \"dummy\";\n"
    "            networking.domain = \"local\";\n"
    "          }];\n"
    "        };\n"
    "      ";

// `mkForce` gives the definition priority over ordinary ones of the same option, so a plain
// `_module.check` set elsewhere does not conflict with it. Home Manager needs a state version,
// user name and home directory to evaluate; the ones here are placeholders.
constexpr std::string_view kHomeManagerBindings =
    "\n"
    "        hm = builtins.getFlake \"github:nix-community/home-manager/8355f0a16b2dbb06a97959a918af5b239bbe05ae\";\n"
    "        pkgs = import hm.inputs.nixpkgs {};\n"
    "        eval = hm.lib.homeManagerConfiguration {\n"
    "          inherit pkgs;\n"
    "          modules = [{\n"
    "            _module.check = pkgs.lib.mkForce false;\n"
    "            home.stateVersion = \"23.11\";\n"
    "            home.username = \"user\";\n"
    "            home.homeDirectory = \"/home/user\";\n"
    "          }];\n"
    "        };\n"
    "      ";

// `_module` holds the module system's own options and is removed so that they do not become
// entries. The value of the whole expression is the `optionsJSON` derivation, whose output is a
// folder, which is why the JSON file has to be searched for after the build.
constexpr std::string_view kExpressionEnd =
    "\n"
    "\n"
    "  optionsDoc = pkgs.nixosOptionsDoc {\n"
    "    options = builtins.removeAttrs eval.options [ \"_module\" ];\n"
    "  };\n"
    "in\n"
    "  optionsDoc.optionsJSON\n";

// The texts are joined once, on first use, and live until the program ends. Initialization of
// local statics is thread-safe, which matters because load() may reach this from two threads at
// once.
const std::string& expression_text(DocsSource source) {
  static const std::string nix_darwin = std::string(kExpressionStart) + std::string(kNixDarwinBindings) +
                                        std::string(kExpressionEnd);
  static const std::string home_manager = std::string(kExpressionStart) + std::string(kHomeManagerBindings) +
                                          std::string(kExpressionEnd);
  return source == DocsSource::NixDarwin ? nix_darwin : home_manager;
}

// The offset of the first sequence that does not decode, or nothing when the whole text does. A
// decoded length of 0 marks the bad spot; any other length moves `i` forward, so the loop ends.
// For the bytes 61 62 FF the answer is 2.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t c = 0;
    const std::size_t n = utils::decode_utf8(bytes, i, c);
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

// The store path of the first build's output in what `nix build --json`
// prints: [{"drvPath": ..., "outputs": {"out": "/nix/store/..."}}, ...]
// ("out", else the first of its outputs by name).
std::optional<std::string> first_output_path(const wire::Value& results) {
  // The order of the tests matters: the array must be known to be non-empty before element 0 is
  // touched.
  if (!results.is_array() || results.empty() || !results[0].is_object()) return std::nullopt;
  const auto outputs = results[0].find("outputs");
  if (outputs == results[0].end() || !outputs->is_object() || outputs->empty()) return std::nullopt;
  const auto out = outputs->find("out");
  // `outputs` is known to be non-empty here, so begin() is valid. With only "dev" and "doc"
  // present, "dev" is taken.
  const wire::Value& path = out != outputs->end() ? *out : outputs->begin().value();
  if (!path.is_string() || path.get_ref<const std::string&>().empty()) return std::nullopt;
  return path.get<std::string>();
}

// The first regular file named "options.json" below `root`, links not
// followed, in the order the file system lists the folders.
std::optional<fs::path> find_options_json(const fs::path& root) {
  std::error_code ec;
  // With an error code the constructor does not throw: a root that is missing or unreadable leaves
  // `ec` set, the loop does not run and nothing is found. An error while advancing ends the search
  // the same way.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != "options.json") continue;
    std::error_code status_error;
    // symlink_status looks at the entry itself, so a link named options.json is passed over. If
    // the status cannot be read, the type is not regular and the search goes on.
    if (it->symlink_status(status_error).type() == fs::file_type::regular) return it->path();
  }
  return std::nullopt;
}

}  // namespace

Result<fs::path> build_output_path(std::string_view expression, const fs::path& dir, std::string_view label,
                                   std::stop_token stop) {
  process::Command command = system::nix::nix_command(dir.string());
  // `--impure` is needed because importing nixpkgs with an empty argument set reads the current
  // system, which pure evaluation withholds. `--no-link` keeps a `result` link from being left in
  // `dir`.
  command.args = {"build", "--impure", "--no-link", "--json", "--expr", std::string(expression)};
  auto ran = system::nix::run_nix(command, stop);
  if (!ran)
    return fail(std::move(ran.error()).add_context(fmt::format("failed to run nix build for {} options", label)));
  if (!ran->status.success()) {
    // Nix's whole output (warnings about the machine, traces) stays in the
    // log; the error carries the one line that says what went wrong.
    const std::string output = system::nix::lossy(ran->stderr_text);
    logging::debug(kLogTarget, "[generated_docs] nix build for {} options failed ({}); its output:\n{}", label,
                   ran->status.describe(), output);
    return fail("failed to generate {} options JSON: {}", label, system::nix::nix_error_line(output).value_or(""));
  }
  // Checked before parsing so that undecodable output is reported with its byte position instead
  // of as a JSON error.
  if (const auto bad = first_invalid_utf8(ran->stdout_text)) {
    return fail(Error(fmt::format("invalid utf-8 sequence from index {}", *bad))
                    .add_context(fmt::format("nix build for {} returned invalid UTF-8", label)));
  }
  auto results = wire::parse(ran->stdout_text);
  if (!results) {
    return fail(std::move(results.error()).add_context(fmt::format("nix build for {} returned no output path", label)));
  }
  const auto out_path = first_output_path(*results);
  if (!out_path) return fail("nix build for {} returned no output path", label);
  return fs::path(*out_path);
}

namespace {

// Runs the whole path for one set: build, locate, read, convert, validate, store. The first step
// that fails ends it, and the text is returned only after it has reached the cache file.
Result<std::string> generate_options_json(DocsSource source, const fs::path& dir, std::stop_token stop) {
  logging::TimerGuard timer("generate_options_json");
  const std::string_view label = docs_system::display_text(source);
  const auto out_path = TRY(build_output_path(expression_text(source), dir, label, std::move(stop)));
  const auto options_file = find_options_json(out_path);
  if (!options_file) return fail("could not find options.json under {}", out_path.string());
  auto text = utils::read_file(*options_file);
  if (!text) {
    return fail(std::move(text.error())
                    .add_context(fmt::format("failed to read {} options JSON from {}", label, options_file->string())));
  }
  auto options = wire::parse(*text);
  if (!options) return fail(std::move(options.error()).add_context("failed to parse generated options JSON"));
  if (!options->is_object()) return fail("generated options JSON root was not an object");
  std::string docs_json = docs_json_from_options(*options);
  // Validation comes before the write, so an unusable result, such as one without entries, leaves
  // the previous cache file in place for load() to fall back on.
  TRY_VOID(docs_system::validate_docs_json(docs_json, cache_file_name(source)));
  const fs::path target = dir / cache_file_name(source);
  // A failed write fails the call even though the text is complete; otherwise load() would go on
  // to record a fresh cache whose file had not been replaced.
  if (auto written = write_file_atomically(target, docs_json); !written) {
    return fail(std::move(written.error()).add_context(fmt::format("failed to write {}", target.string())));
  }
  return docs_json;
}

}  // namespace

std::string_view cache_file_name(DocsSource source) {
  return source == DocsSource::NixDarwin ? kNixDarwinFile : kHomeManagerFile;
}

// The view points into a static string, so callers may keep it.
std::string_view nix_expression(DocsSource source) { return expression_text(source); }

Result<void> write_file_atomically(const fs::path& target, std::string_view bytes) {
  // A bare file name such as "x.json" has an empty parent and is refused, even though it could be
  // written in the current folder.
  const fs::path dir = target.parent_path();
  if (dir.empty()) return fail("{} has no parent directory", target.string());
  TRY_VOID(utils::create_private_dirs(dir));
  auto written = utils::write_file_atomic(target, bytes, 0644);
  if (!written) {
    const auto* step = written.error().payload<utils::AtomicWriteStep>();
    std::string context;
    // An error that carries no step is reported as a failed write.
    switch (step != nullptr ? *step : utils::AtomicWriteStep::Write) {
      case utils::AtomicWriteStep::CreateTemp:
        context = fmt::format("failed to create temp cache file in {}", dir.string());
        break;
      case utils::AtomicWriteStep::Write:
        context = fmt::format("failed to write temp cache file for {}", target.string());
        break;
      case utils::AtomicWriteStep::Sync:
        context = fmt::format("failed to sync temp cache file for {}", target.string());
        break;
      case utils::AtomicWriteStep::Rename:
        context = fmt::format("failed to move temp cache file into place at {}", target.string());
        break;
    }
    return fail(std::move(written.error()).add_context(std::move(context)));
  }
  // The rename is durable only once the folder itself is on disk.
  if (const auto fd = os::open(dir.c_str(), O_RDONLY | O_DIRECTORY)) {
    (void)os::fsync(fd->get());  // the cache is rebuilt should it be lost
  }
  return {};
}

// Builds the text by hand in a fixed layout. The separator is written before each element, so
// skipped members leave no stray comma: no usable member gives "[]" and a newline, which
// validate_docs_json then rejects as having no entries.
std::string docs_json_from_options(const wire::Value& options) {
  std::string out = "[";
  bool first = true;
  // The generic value keeps object members in byte order of their names.
  for (const auto& [name, option] : options.items()) {
    if (!option.is_object()) continue;
    out += first ? "\n" : ",\n";
    first = false;
    out += "  {\n    \"option_path\": ";
    wire::write_string(out, name);
    out += ",\n    \"option_type\": ";
    if (const auto type = option.find("type"); type != option.end() && type->is_string()) {
      wire::write_string(out, type->get_ref<const std::string&>());
    } else {
      out += "null";
    }
    out += ",\n    \"summary\": ";
    const auto description = option.find("description");
    // A description that is not a plain string, for example an object, becomes "" because
    // validation refuses a null summary.
    wire::write_string(out, description != option.end() && description->is_string()
                                ? std::string_view(description->get_ref<const std::string&>())
                                : std::string_view());
    out += "\n  }";
  }
  out += first ? "]\n" : "\n]\n";
  return out;
}

// The age of the cache file is not looked at here; a caller that finds the cache stale must pass
// `force`.
Result<std::string> read_or_generate_docs_json(DocsSource source, const fs::path& dir, bool force,
                                               std::stop_token stop) {
  if (!force) {
    const fs::path file = dir / cache_file_name(source);
    // Two layers: a failed result means the file could not be read, while a successful but empty
    // one means it does not exist and falls through to generation without a warning.
    auto cached = utils::read_file_if_exists(file);
    if (!cached) {
      logging::warn(kLogTarget, "[generated_docs] ignoring unreadable generated docs cache {}: {}", file.string(),
                    cached.error());
    } else if (*cached) {
      auto valid = docs_system::validate_docs_json(**cached, cache_file_name(source));
      if (valid) return std::move(**cached);
      logging::warn(kLogTarget, "[generated_docs] ignoring invalid generated docs cache {}: {}", file.string(),
                    valid.error());
    }
  }
  return generate_options_json(source, dir, std::move(stop));
}

Result<std::string> generate_nix_darwin_docs_json(const fs::path& dir, bool force, std::stop_token stop) {
  logging::TimerGuard timer("generate_nix_darwin_docs_json");
  return read_or_generate_docs_json(DocsSource::NixDarwin, dir, force, std::move(stop));
}

Result<std::string> generate_home_manager_docs_json(const fs::path& dir, bool force, std::stop_token stop) {
  logging::TimerGuard timer("generate_home_manager_docs_json");
  return read_or_generate_docs_json(DocsSource::HomeManager, dir, force, std::move(stop));
}

// The clock and the task group are kept by reference and must outlive the loader.
GeneratedDocsIndexLoader::GeneratedDocsIndexLoader(fs::path cache_dir, const utils::Clock& clock,
                                                   utils::TaskGroup& tasks, std::stop_token stop)
    : cache_dir_(std::move(cache_dir)), clock_(clock), tasks_(tasks), stop_(std::move(stop)) {}

bool GeneratedDocsIndexLoader::cache_meta_is_fresh(const fs::path& dir, const utils::Clock& clock) {
  auto text = utils::read_file(dir / kMetaFile);
  if (!text) return false;
  auto meta = wire::from_text<shared_types::DocsCacheMeta>(*text);
  if (!meta || meta->schema_version != kSchemaVersion) return false;
  const std::uint64_t now = utils::unix_now(clock);
  // The subtraction is unsigned, so a record from the future is given age 0 instead of wrapping to
  // a huge number: generated at 1,000 and read at 900 gives 0. An age of exactly 604,800 is still
  // fresh, 604,801 is not.
  const std::uint64_t age = now > meta->generated_at ? now - meta->generated_at : 0;
  return age <= kFreshForSeconds;
}

// Tests only that the files exist, not what they hold; load_cached_files finds bad contents. An
// error during a test counts as absent.
bool GeneratedDocsIndexLoader::has_cached_docs(const fs::path& dir, const utils::Clock& clock) {
  std::error_code ec;
  return fs::exists(dir / kNixDarwinFile, ec) && fs::exists(dir / kHomeManagerFile, ec) &&
         cache_meta_is_fresh(dir, clock);
}

Result<DocsIndex> GeneratedDocsIndexLoader::load_cached_files(const fs::path& dir) {
  std::string texts[2];
  for (const DocsSource source : {DocsSource::NixDarwin, DocsSource::HomeManager}) {
    auto text = utils::read_file(dir / cache_file_name(source));
    if (!text) {
      return fail(std::move(text.error()).add_context(fmt::format("failed to read {}", cache_file_name(source))));
    }
    // Validated here under the cache file's name, so that the message names the file; building the
    // index validates again under its own labels.
    TRY_VOID(docs_system::validate_docs_json(*text, cache_file_name(source)));
    texts[source == DocsSource::NixDarwin ? 0 : 1] = std::move(*text);
  }
  return docs_system::initialize_docs_index_from_strs(texts[0], texts[1]);
}

Result<DocsIndex> GeneratedDocsIndexLoader::load() {
  TRY_VOID(utils::create_private_dirs(cache_dir_));
  if (has_cached_docs(cache_dir_, clock_)) {
    auto cached = load_cached_files(cache_dir_);
    if (cached) return cached;
    logging::warn(kLogTarget, "[generated_docs] generated docs cache is invalid; regenerating: {}", cached.error());
  }
  // When the record is fresh but a file is missing or invalid, `force` is false and a set whose
  // file is still valid is reused. A stale or unreadable record forces both.
  const bool force = !cache_meta_is_fresh(cache_dir_, clock_);

  // Both sets at once: nix-darwin on a task of its own, home-manager here.
  std::optional<Result<std::string>> nix_darwin;
  // The task writes into a local of this function, so it must be joined before `nix_darwin` is
  // read or the function returns.
  auto task = tasks_.spawn("docs-nix-darwin", [this, force, &nix_darwin](std::stop_token task_stop) {
    nix_darwin = generate_nix_darwin_docs_json(cache_dir_, force, std::move(task_stop));
  });
  std::optional<std::stop_callback<std::function<void()>>> forward_stop;
  if (task) {
    // The task has a stop token of its own, so a stop of the loader is passed on by hand. If the
    // stop was already requested, the callback runs at once, right here.
    forward_stop.emplace(stop_, [handle = *task] { handle.request_stop(); });
  } else {
    // Filling in the error keeps `nix_darwin` engaged on this path too, which the dereference
    // after the join relies on. The home-manager set is still produced.
    nix_darwin = fail(std::move(task.error()).add_context("failed to spawn thread"));
  }
  Result<std::string> home_manager = generate_home_manager_docs_json(cache_dir_, force, stop_);
  // The callback stays registered until the join is over, so that a stop arriving during the wait
  // still reaches the task.
  if (task) task->join();
  forward_stop.reset();

  // When both sets fail, the nix-darwin error is the one reported.
  if (!*nix_darwin || !home_manager) {
    Error error = !*nix_darwin ? nix_darwin->error() : home_manager.error();
    // The pair may be mixed, with one file just replaced and the other old. The record is not
    // rewritten on this path, so a stale cache is tried again at the next load. If the files are
    // unusable, the caller gets the generation error, not the reading one.
    auto stale = load_cached_files(cache_dir_);
    if (!stale) return fail(std::move(error));
    logging::warn(kLogTarget, "[generated_docs] regeneration failed; serving stale generated docs: {}", error);
    return stale;
  }

  // Written only after both sets are in hand: an interruption before this point leaves the old
  // record, and a stale cache stays stale.
  const shared_types::DocsCacheMeta meta{.schema_version = kSchemaVersion, .generated_at = utils::unix_now(clock_)};
  if (auto written = write_file_atomically(cache_dir_ / kMetaFile, wire::to_text(meta)); !written) {
    return fail(std::move(written.error()).add_context("failed to write docs cache metadata"));
  }
  return docs_system::initialize_docs_index_from_strs(**nix_darwin, *home_manager);
}

}  // namespace ravlin::docs::generated_docs
