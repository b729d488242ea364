#include "evolve/file_ops/file_ops.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "evolve/gitignore/checker.hpp"
#include "tovik/walker/cache.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"

namespace ravlin::evolve::file_ops {

namespace fs = std::filesystem;

namespace {

// Whether `path` is `base` or lies below it, compared component by component
// (a sibling whose name merely begins with the base's name is outside).
bool is_within(const fs::path& base, const fs::path& path) {
  auto p = path.begin();
  for (const auto& component : base) {
    if (component.empty()) continue;
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != component) return false;
    ++p;
  }
  return true;
}

bool has_git_component(const fs::path& path) {
  for (const auto& component : path) {
    if (component == ".git") return true;
  }
  return false;
}

Error in_step(Error cause, std::string_view verb, std::string_view input, std::string_view operation) {
  return std::move(cause).add_context(fmt::format("Failed to {} {} for {}", verb, input, operation));
}

}  // namespace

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
  fs::path resolved = fs::canonical(joined, ec);
  if (ec) return fail("Failed to resolve path {}: {}", input, os_error_text(ec.value()));
  if (!is_within(canonical_base, resolved)) {
    return fail(path_scope_error(input, canonical_base, resolved, "read/edit existing file"));
  }
  return resolved;
}

Result<void> reject_gitignored_edit_path(std::string_view input, std::string_view operation,
                                         const gitignore::GitignoreChecker* checker) {
  fs::path normalized = TRY(utils::normalize_relative_path(fs::path(input)));
  if (TRY(gitignore::is_path_ignored(checker, normalized))) {
    return fail("{}: '{}' is ignored by .gitignore in git repository; refusing to edit", operation, input);
  }
  return {};
}

Result<void> rewrite_existing_file_in_dir(const fs::path& base, std::string_view input, std::string_view operation,
                                          const gitignore::GitignoreChecker* checker,
                                          const std::function<Result<std::string>(std::string_view)>& transform) {
  TRY_VOID(reject_gitignored_edit_path(input, operation, checker));
  fs::path resolved = TRY(resolve_existing_path_in_dir(base, input));
  // The rules above judge the path as written; a link inside the repository
  // may lead elsewhere in it, so the place actually written is judged too.
  fs::path relative = resolved.lexically_relative(TRY(canonicalize_base_dir(base)));
  if (has_git_component(relative) || has_git_component(TRY(utils::normalize_relative_path(fs::path(input))))) {
    return fail("{}: '{}' is inside the repository's .git folder; refusing to edit", operation, input);
  }
  if (relative != "." && TRY(gitignore::is_path_ignored(checker, relative))) {
    return fail("{}: '{}' is ignored by .gitignore in git repository; refusing to edit", operation, input);
  }

  auto text = utils::read_file(resolved);
  if (!text) return fail(in_step(text.error(), "read", input, operation));
  if (!utils::is_valid_utf8(*text)) {
    return fail(in_step(Error("stream did not contain valid UTF-8"), "read", input, operation));
  }
  auto edited = transform(*text);
  if (!edited) return fail(in_step(edited.error(), "edit", input, operation));

  struct stat st {};
  int mode = ::stat(resolved.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : 0644;
  if (auto written = utils::write_file_atomic(resolved, *edited, mode); !written) {
    return fail(in_step(written.error(), "write", input, operation));
  }
  tovik::walker::cache::invalidate_path(resolved.string());
  return {};
}

}  // namespace ravlin::evolve::file_ops
