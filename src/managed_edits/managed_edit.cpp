/*
 * Brackets a direct write into the configuration with session, backup and summary records, and
 * adds module paths to a Nix list by scanning text instead of parsing it. prepare_managed_edit
 * returns a context that the caller carries through its writes and hands to finalize_managed_edit,
 * or to restore_after_failed_edit if a write fails. The stored session is the state shared between
 * them: prepare replaces it, and finalize stores it again with the new changes. The injector works
 * apart from that bracket: one function finds the list's brackets, one builds the new text, and
 * two deal with files.
 */
#include "managed_edits/managed_edit.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "db/db.hpp"
#include "db/evolutions.hpp"
#include "git/exec.hpp"
#include "git/query.hpp"
#include "logging/log.hpp"
#include "managed_edits/files.hpp"
#include "nix_syntax/text_scan.hpp"
#include "state/build_state.hpp"
#include "state/change_map.hpp"
#include "state/config_dir.hpp"
#include "state/evolve_state.hpp"
#include "state/git_state.hpp"
#include "summarize/find_existing.hpp"
#include "summarize/group_existing.hpp"
#include "summarize/head_commit.hpp"
#include "summarize_pipeline/summarize_since.hpp"
#include "utils/files.hpp"
#include "utils/lines.hpp"
#include "utils/text.hpp"

namespace ravlin::managed_edits::managed_edit {

namespace {

constexpr std::string_view kTarget = "ravlin::managed_edits::managed_edit";

// `\bmodules\s*=\s*`, compiled once for the process (Unicode word and space
// classes); its end, or none.
std::optional<std::size_t> modules_assignment_end(std::string_view text) {
  // Initialised on the first call, which C++ makes thread-safe, and kept until the process ends,
  // so it is not freed here.
  static pcre2_code* const code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // Without PCRE2_MATCH_INVALID_UTF, a file with a stray non-UTF-8 byte would make the match
    // fail with an error instead of being searched.
    pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(R"(\bmodules\s*=\s*)"), PCRE2_ZERO_TERMINATED,
                                  PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    // The result can be ignored: when JIT compilation fails, pcre2_match falls back to the
    // interpreter.
    if (c != nullptr) pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);
    return c;
  }();
  if (code == nullptr) return std::nullopt;
  // Match data receives the offsets of a match, so each call makes its own instead of sharing one
  // beside the static pattern.
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr);
  std::optional<std::size_t> end;
  // A negative rc means no match or an error, and both give none. Entry 1 is the end of the whole
  // match; as the pattern ends in \s*, that is the first character of the assigned value.
  if (rc > 0) end = pcre2_get_ovector_pointer(data)[1];
  pcre2_match_data_free(data);
  return end;
}

// Every one of these prefixes is at least two characters long.
bool lends_indentation(std::string_view trimmed) {
  return trimmed.starts_with("./") || trimmed.starts_with("../") || trimmed.starts_with("inputs.") ||
         trimmed.starts_with("configuration");
}

// The leading white space of the first list line that begins with a path or
// an input, else ten spaces.
std::string list_indentation(std::string_view inner) {
  // In a list that opens with "[" at the end of a line, the first piece is empty and is passed
  // over, as are comments and lines that start with "{" or "(".
  for (const std::string_view line : utils::lines(inner, utils::CarriageReturn::BeforeLineFeed)) {
    if (lends_indentation(utils::trim_unicode(line))) return std::string(nix_syntax::leading_whitespace(line));
  }
  return std::string(10, ' ');
}

}  // namespace

Result<ManagedEditContext> prepare_managed_edit(const platform::AppHandle& app) {
  const std::string dir = TRY_CTX(state::config_dir::ensure_config_dir_exists(app), "Failed to get config directory");
  const shared_types::GitStatus before = TRY_CTX(git::query::status(dir), "Failed to get pre-edit working tree status");
  const db::DbPool& pool = db::managed_pool(app);
  TRY_CTX(summarize::head_commit::store(pool, dir, std::nullopt), "Failed to store HEAD commit");
  // Read before set_session below replaces it: the evolution, the change set for the backup and
  // the rollback point are all taken from the old session.
  const shared_types::EvolveSession old = state::evolve_state::get_session(app);
  const std::string origin = git::query::PathBranchSource(dir).current_branch().value_or("main");
  const std::int64_t evolution_id = TRY_CTX(db::evolutions::upsert(pool, old.evolution_id, origin),
                                            "Failed to upsert evolution");
  std::optional<git::exec::IndexFile> index;
  // Saved ahead of the backup step, so it is the index as the user left it. A failed read does not
  // stop the edit; a later restore then leaves the index alone.
  if (auto saved = git::exec::read_index_file(dir)) index = std::move(*saved);
  std::optional<git::exec::Backup> backup = TRY_CTX(
      git::exec::create_evolution_backup(dir, evolution_id, old.current_changeset_id.value_or(0)),
      "Failed to create backup branch");
  const std::optional<std::string> branch = backup ? std::optional(backup->branch) : std::nullopt;
  if (backup && !backup->kept.empty()) logging::warn(kTarget, "{}", git::exec::kept_backups_text(*backup));

  shared_types::EvolveSession session;
  session.evolution_id = evolution_id;
  session.backup_branch = branch;
  // The rollback branch stays at the start of a series of edits while the backup branch moves on.
  // If a first edit makes branch A and a second makes B, the session ends with backup B and
  // rollback A.
  session.rollback_branch = old.rollback_branch ? old.rollback_branch : branch;
  // Store path and change set are taken as a pair from one source, so that they describe the same
  // build. Without an old path or a recorded build, both stay unset.
  if (old.rollback_store_path) {
    session.rollback_store_path = old.rollback_store_path;
    session.rollback_changeset_id = old.rollback_changeset_id;
  } else if (auto built = state::build_state::get(app)) {
    session.rollback_store_path = built->ravlin_built_store_path;
    session.rollback_changeset_id = built->changeset_id;
  }
  state::evolve_state::set_session(app, session, before.changes);
  return ManagedEditContext{std::move(session), dir, evolution_id, std::move(index), std::move(backup)};
}

Result<shared_types::ConfigEditApplyResult> finalize_managed_edit(const platform::AppHandle& app,
                                                                  const ManagedEditContext& context,
                                                                  const shared_types::GitStatus& post_edit_status,
                                                                  std::string_view label, std::uint64_t count,
                                                                  std::stop_token stop) {
  shared_types::EvolveSession session = context.session;
  // Stored before the summary is tried, so the session holds the post-edit changes even when no
  // change set comes out of it.
  state::evolve_state::set_session(app, session, post_edit_status.changes);

  // The stop token is used for this step alone.
  auto changeset = summarize::summarize_since(app, context.evolution_id, "HEAD", stop);
  if (!changeset) {
    logging::error(kTarget, "[{}] Summarizer error: {}", label, changeset.error());
  } else if (!*changeset) {
    logging::warn(kTarget, "[{}] Summarizer returned None - diff may be empty", label);
  } else {
    session.current_changeset_id = **changeset;
    state::evolve_state::set_session(app, session, post_edit_status.changes);
  }

  // A failed lookup is treated like an empty one: the change map is still updated, from no sets.
  auto found = summarize::find_existing::for_current_state(db::managed_pool(app), context.config_dir);
  state::change_map::update(
      app, summarize::group_existing::from_change_sets(
               found ? std::move(*found) : std::vector<summarize::find_existing::FoundSetForCurrent>{}));

  TRY_CTX(state::git_state::status_and_cache(context.config_dir, app), "Failed to get git status");
  return shared_types::ConfigEditApplyResult{true, count};
}

Error restore_after_failed_edit(const ManagedEditContext& context, std::string_view label, Error error) {
  if (!context.backup) {
    logging::warn(kTarget, "[{}] no backup snapshot to restore the configuration from", label);
    return error;
  }
  const std::string& branch = context.backup->branch;
  // The tree goes first; if that fails, the index is not touched and the error names the branch.
  if (auto restored = git::exec::restore_from_backup(context.config_dir, *context.backup); !restored) {
    logging::error(kTarget, "[{}] restoring the configuration from {} failed: {}", label, branch, restored.error());
    return std::move(error).add_sentence(git::exec::not_restored_text(restored.error().full_message(), branch, "edit"));
  }
  if (context.index) {
    if (auto reset = git::exec::write_index_file(context.config_dir, *context.index); !reset) {
      logging::warn(kTarget, "[{}] the index could not be given back: {}", label, reset.error());
      return std::move(error).add_sentence(git::exec::not_restored_text(reset.error().full_message(), branch, "edit"));
    }
  }
  logging::info(kTarget, "[{}] the configuration was restored from {}", label, branch);
  return error;
}

Result<std::pair<std::size_t, std::size_t>> find_modules_list_bounds(std::string_view text) {
  const auto end = modules_assignment_end(text);
  if (!end) return fail("Could not find 'modules' assignment");
  // The value must open with "[" at once: "modules = with inputs; [" is refused, because the scan
  // below counts from that bracket.
  if (*end >= text.size() || text[*end] != '[') {
    return fail("modules value is not a list literal \u2014 cannot inject import automatically");
  }
  std::size_t depth = 0;
  // The first character is "[", so depth is 1 before any "]" is seen and cannot drop below zero.
  // In "modules = [ ./a.nix ];" the scan starts at offset 10 and returns {10, 20}; a nested list
  // raises depth to 2, and its "]" does not end the scan.
  for (std::size_t i = *end; i < text.size(); ++i) {
    if (text[i] == '[') {
      ++depth;
    } else if (text[i] == ']' && --depth == 0) {
      return std::pair{*end, i};
    }
  }
  return fail("Unmatched modules list \u2014 no closing ']' found");
}

Result<std::string> inject_module_import(std::string_view text, std::string_view entry) {
  // Lets an adoption be repeated without adding its import a second time.
  if (text.find(entry) != std::string_view::npos) return std::string(text);
  const auto [open, close] = TRY(find_modules_list_bounds(text));
  const std::string indentation = list_indentation(text.substr(open + 1, close - open - 1));
  // With "modules = [ ./a.nix ];" and the entry "./b.nix", the indentation is one space. The text
  // up to offset 20 gets a line feed, then " ./b.nix" and another line feed, and "];" follows on
  // its own line.
  std::string out(text.substr(0, close));
  if (!out.ends_with('\n')) out += '\n';
  out += indentation;
  out += entry;
  out += '\n';
  out += text.substr(close);
  return out;
}

Result<void> inject_module_import_into_file(const std::filesystem::path& file, std::string_view entry) {
  const std::string text = TRY_CTX(utils::read_file(file), "Failed to read target module file");
  auto injected = inject_module_import(text, entry);
  if (!injected)
    return fail(rephrased(injected.error(), "Failed to inject module import: {}", injected.error().message()));
  TRY_CTX(files::write_in_place(file, *injected), "Failed to write updated module file");
  return {};
}

Result<std::filesystem::path> inject_darwin_module_import(const std::filesystem::path& config_dir,
                                                          std::string_view file_name, std::string_view caller) {
  const std::filesystem::path flake = config_dir / "flake.nix";
  const std::string text = TRY_CTX(utils::read_file(flake), "Failed to read flake.nix");
  // Only a probe: the offsets are dropped, and the call below reads the file again. Any failure
  // here, be it no assignment, no list literal or no closing bracket, leads on to
  // flake-modules/darwin.nix.
  if (find_modules_list_bounds(text)) {
    logging::debug(kTarget, "[{}] Found modules list in flake.nix", caller);
    TRY_VOID(inject_module_import_into_file(flake, fmt::format("./modules/darwin/{}", file_name)));
    return flake;
  }
  const std::filesystem::path darwin = config_dir / "flake-modules" / "darwin.nix";
  if (!files::present(darwin)) {
    return fail("Could not find modules list in flake.nix or flake-modules/darwin.nix");
  }
  logging::debug(kTarget, "[{}] Found modules list in flake-modules/darwin.nix", caller);
  // Nix resolves a relative path from the file it stands in, and this one lies a folder below
  // flake.nix, hence "../".
  TRY_VOID(inject_module_import_into_file(darwin, fmt::format("../modules/darwin/{}", file_name)));
  return darwin;
}

}  // namespace ravlin::managed_edits::managed_edit
