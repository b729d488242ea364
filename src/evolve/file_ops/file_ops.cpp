/*
 * Resolves paths given relative to a repository and edits or creates text files at them. An edit
 * passes two gates: the path as written is checked against .git and .gitignore, then links are
 * followed and the real target is checked again, also for nested repositories. An edit with a
 * search text replaces its one occurrence through `rewrite_existing_file_in_dir`; one without it
 * writes the replacement as the whole file. After a successful write the walker's cache entry for
 * the file is dropped.
 */
#include "evolve/file_ops/file_ops.hpp"

#include <fmt/format.h>

#include "evolve/file_ops/validate.hpp"
#include "evolve/gitignore/checker.hpp"
#include "git/exec.hpp"
#include "tovik/walker/cache.hpp"
#include "utils/files.hpp"
#include "utils/lexical_path.hpp"
#include "utils/text.hpp"
#include "wire/reader.hpp"

namespace ravlin::evolve::file_ops {

namespace fs = std::filesystem;

namespace {

// Keeps the cause and puts the step around it, as in "Failed to read a.nix for edit existing
// file".
Error in_step(Error cause, std::string_view verb, std::string_view input, std::string_view operation) {
  return std::move(cause).add_context(fmt::format("Failed to {} {} for {}", verb, input, operation));
}

// Does not follow links, so a dangling link counts as existing; an error other than a missing
// entry also gives false.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// The rules for writing judge the path as written; a link inside the
// repository may lead elsewhere in it, so the place actually written is
// judged too: nothing inside ".git", nothing inside a nested repository (a
// submodule's files are its own repository's, which the backup of this one
// does not hold), nothing git ignores.
Result<void> check_write_target(const fs::path& base, std::string_view input, const fs::path& resolved,
                                std::string_view operation, const gitignore::GitignoreChecker* checker) {
  // Both sides have their links resolved, so comparing the names alone gives the true place inside
  // the repository.
  fs::path relative = resolved.lexically_relative(TRY(canonicalize_base_dir(base)));
  if (utils::reaches_git_folder(relative) ||
      utils::reaches_git_folder(TRY(utils::normalize_relative_path(fs::path(input))))) {
    return fail(git_folder_refusal(operation, input));
  }
  TRY_VOID(reject_nested_repository_path(base, resolved, input, operation));
  // "." is the repository root itself, which is not put to the ignore rules.
  if (relative != "." && TRY(gitignore::is_path_ignored(checker, relative))) {
    return fail("{}: '{}' is ignored by .gitignore in git repository; refusing to edit", operation, input);
  }
  return {};
}

// The permission bits a rewrite keeps: the existing file's, or 0644 for a
// new one.
int mode_for(const fs::path& path) { return utils::existing_mode(path, 0644); }

// Counts without overlap: "aa" occurs twice in "aaaa". The needle must not be empty, because the
// search would then never advance; `apply_file_edits` calls this only with a non-empty search
// text.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// The first `max_chars` characters of the text.
std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the cut falls
    // between characters. With a limit of 2, "né!" is cut at byte 3 and gives "né".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return text.substr(0, i);
    ++chars;
  }
  return text;
}

}  // namespace

// The base must exist and be a directory. The other functions compare against this form, because a
// base reached through a link would otherwise not match the resolved paths below it.
Result<fs::path> canonicalize_base_dir(const fs::path& base) {
  std::error_code ec;
  fs::path canonical = fs::canonical(base, ec);
  if (ec) return fail("Failed to resolve git repository {}: {}", base.string(), os_error_text(ec.value()));
  if (!fs::is_directory(canonical, ec)) return fail("git repository is not a directory: {}", canonical.string());
  return canonical;
}

Error path_scope_error(std::string_view input, const fs::path& base, const fs::path& resolved,
                       std::string_view operation) {
  return Error(fmt::format(
      "{}: {} is not allowed because the resolved path is outside git repository. input='{}' resolved='{}' git "
      "repository='{}'. Fix: use a relative path under git repository, or choose a symlink target that resolves "
      "inside git repository.",
      kPathOutsideRepo, operation, input, resolved.string(), base.string()));
}

Result<fs::path> resolve_existing_path_in_dir(const fs::path& base, std::string_view input) {
  fs::path normalized = TRY(utils::normalize_relative_path(fs::path(input)));
  fs::path joined = base / normalized;
  fs::path canonical_base = TRY(canonicalize_base_dir(base));
  std::error_code ec;
  // Every part must exist here, so a missing file ends as an error; use
  // `resolve_path_in_dir_allow_create` for new ones.
  fs::path resolved = fs::canonical(joined, ec);
  if (ec) return fail("Failed to resolve path {}: {}", input, os_error_text(ec.value()));
  // Tested after links are followed, which catches a link inside the repository that points out of
  // it.
  if (!utils::lies_inside_lexically(resolved, canonical_base)) {
    return fail(path_scope_error(input, canonical_base, resolved, "read/edit existing file"));
  }
  return resolved;
}

// Resolves the nearest existing ancestor and appends the rest by name. For the base /r and
// "a/b/c.txt" where only /r/a exists, the anchor climbs from /r/a/b/c.txt to /r/a. If that links
// to /r/x, the result is /r/x/b/c.txt.
Result<fs::path> resolve_path_in_dir_allow_create(const fs::path& base, std::string_view input) {
  fs::path normalized = TRY(utils::normalize_relative_path(fs::path(input)));
  // Joining an empty path would add a trailing separator, so the base is taken as it is.
  fs::path joined = normalized.empty() ? base : base / normalized;
  fs::path canonical_base = TRY(canonicalize_base_dir(base));
  fs::path anchor = joined;
  while (!entry_exists(anchor)) {
    fs::path parent = anchor.parent_path();
    // The climb ends when a relative path runs out or the file system root is its own parent.
    if (parent.empty() || parent == anchor) return fail("Path has no ancestor under git repository");
    anchor = std::move(parent);
  }
  std::error_code ec;
  // A dangling link stops the climb because it counts as existing, and then fails here, so no file
  // is created through it.
  fs::path canonical_anchor = fs::canonical(anchor, ec);
  if (ec) return fail("Failed to resolve ancestor for {}: {}", input, os_error_text(ec.value()));
  if (!utils::lies_inside_lexically(canonical_anchor, canonical_base)) {
    return fail(path_scope_error(input, canonical_base, canonical_anchor, "create or edit file"));
  }
  if (anchor == joined) return canonical_anchor;
  // The appended parts do not exist yet and so hold no links to resolve.
  return canonical_anchor / joined.lexically_relative(anchor);
}

// The path is not joined to the base: a relative one is resolved against the process's current
// directory. It must exist.
Result<void> ensure_path_under_base(const fs::path& base, const fs::path& path) {
  fs::path canonical_base = TRY(canonicalize_base_dir(base));
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return fail("Failed to resolve path {}: {}", path.string(), os_error_text(ec.value()));
  if (!utils::lies_inside_lexically(resolved, canonical_base)) {
    return fail(path_scope_error(path.string(), canonical_base, resolved, "list files"));
  }
  return {};
}

// Does no scope check of its own, so `resolved` should come from one of the resolving functions;
// `input` serves only the messages.
Result<std::string> read_text_file(const fs::path& resolved, std::string_view input) {
  auto text = utils::read_file(resolved);
  if (!text) return fail("Failed to read {}: {}", input, utils::system_error_text(text.error(), resolved));
  if (!utils::is_valid_utf8(*text)) return fail("Failed to read {}: stream did not contain valid UTF-8", input);
  return std::move(*text);
}

Result<void> reject_nested_repository_path(const fs::path& base, const fs::path& resolved, std::string_view input,
                                           std::string_view operation) {
  const fs::path canonical_base = TRY(canonicalize_base_dir(base));
  // `resolved` must have its links followed already, like the base, or the relative path handed to
  // git would not describe the real place.
  const fs::path relative = resolved.lexically_relative(canonical_base);
  if (auto nested = git::exec::nested_repository_of(canonical_base, relative.generic_string())) {
    return fail(
        "{}: '{}' lies inside the nested repository `{}`, whose files this repository's backup does not "
        "hold; refusing to edit",
        operation, input, *nested);
  }
  return {};
}

Error git_folder_refusal(std::string_view operation, std::string_view input) {
  return Error(
      fmt::format("{}: '{}' is inside the repository's own .git folder, which is off limits", operation, input));
}

// Judges only the path as written, so the file need not exist. Where a link leads is left to
// `check_write_target`, which needs the resolved path.
Result<void> reject_gitignored_edit_path(std::string_view input, std::string_view operation,
                                         const gitignore::GitignoreChecker* checker) {
  fs::path normalized = TRY(utils::normalize_relative_path(fs::path(input)));
  if (utils::reaches_git_folder(normalized)) return fail(git_folder_refusal(operation, input));
  if (TRY(gitignore::is_path_ignored(checker, normalized))) {
    return fail("{}: '{}' is ignored by .gitignore in git repository; refusing to edit", operation, input);
  }
  return {};
}

Result<void> rewrite_existing_file_in_dir(const fs::path& base, std::string_view input, std::string_view operation,
                                          const gitignore::GitignoreChecker* checker,
                                          const std::function<Result<std::string>(std::string_view)>& transform) {
  // Runs before resolution, so an ignored path is refused as such even when the file is missing.
  TRY_VOID(reject_gitignored_edit_path(input, operation, checker));
  fs::path resolved = TRY(resolve_existing_path_in_dir(base, input));
  TRY_VOID(check_write_target(base, input, resolved, operation, checker));

  auto text = utils::read_file(resolved);
  if (!text) return fail(in_step(text.error(), "read", input, operation));
  if (!utils::is_valid_utf8(*text)) {
    return fail(in_step(Error("stream did not contain valid UTF-8"), "read", input, operation));
  }
  // The callback gets the whole text and returns the whole new text. Its error returns before the
  // write, which leaves the file unchanged.
  auto edited = transform(*text);
  if (!edited) return fail(in_step(edited.error(), "edit", input, operation));

  if (auto written = utils::write_file_atomic(resolved, *edited, mode_for(resolved)); !written) {
    return fail(in_step(written.error(), "write", input, operation));
  }
  // Done after the write and with the resolved path, so the walker does not go on using what it
  // had cached for the old content.
  tovik::walker::cache::invalidate_path(resolved.string());
  return {};
}

// The search text chooses the mode: non-empty means replace one occurrence in an existing file,
// empty means create the file or replace its entire content.
Result<void> apply_file_edits(const fs::path& base, const shared_types::FileEdit& edit,
                              const gitignore::GitignoreChecker* checker) {
  TRY_VOID(reject_gitignored_edit_path(edit.path, "apply file edit", checker));
  if (!edit.search.empty()) {
    // The file the edit rewrites, whose name chooses the check as well.
    const fs::path target = TRY(resolve_existing_path_in_dir(base, edit.path));
    return rewrite_existing_file_in_dir(
        base, edit.path, "edit existing file", checker, [&](std::string_view text) -> Result<std::string> {
          const std::size_t count = count_occurrences(text, edit.search);
          // Only the first 50 characters are quoted, which keeps the message short for a long
          // search text.
          if (count == 0) {
            std::string quoted;
            wire::debug_string(quoted, first_chars(edit.search, 50));
            return fail("Search string not found in {}: {}", edit.path, quoted);
          }
          // With several matches it would be unclear which one is meant, so nothing is changed.
          if (count > 1) return fail("Search string found {} times in {} (must be unique)", count, edit.path);
          const std::size_t at = text.find(edit.search);
          std::string edited;
          // The subtraction cannot wrap, since the search text was found in the text. A text of
          // 100 bytes with 10 replaced by 25 reserves 115.
          edited.reserve(text.size() - edit.search.size() + edit.replace.size());
          edited.append(text.substr(0, at)).append(edit.replace).append(text.substr(at + edit.search.size()));
          // The complete result is validated, not just the inserted part, and still inside the
          // callback, so a refusal prevents the write.
          TRY_VOID(validate_file_content(edit.path, edited, Writer::Program, target));
          return edited;
        });
  }

  fs::path resolved = TRY(resolve_path_in_dir_allow_create(base, edit.path));
  TRY_VOID(check_write_target(base, edit.path, resolved, "apply file edit", checker));
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(resolved, ec);
  const bool is_new = status.type() == fs::file_type::not_found;
  const fs::path parent = resolved.parent_path();
  // A missing parent is allowed and created further down; a parent that is a plain file is
  // refused, as for "f/x" where "f" is a file.
  if (is_new && entry_exists(parent) && !fs::is_directory(parent, ec)) {
    return fail("Parent path is not a directory: {}", parent.string());
  }
  if (status.type() == fs::file_type::directory) {
    return fail("Path is a directory, not a file: {}", resolved.string());
  }
  // Checked before any folder is made, so a refused text leaves no trace.
  TRY_VOID(validate_file_content(edit.path, edit.replace, Writer::Program, resolved));
  if (is_new) {
    fs::create_directories(parent, ec);
    if (ec) return fail(os_error_text(ec.value()));
  }
  // An existing file keeps its permission bits, a new one gets 0644.
  TRY_VOID(utils::write_file_atomic(resolved, edit.replace, mode_for(resolved)));
  tovik::walker::cache::invalidate_path(resolved.string());
  return {};
}

}  // namespace ravlin::evolve::file_ops
