// The diff engine: one patch pass over a libgit2 diff, distributing printed
// lines to per-file accumulators, each file's text rebuilt with our own hunk
// headers.

#include <unordered_map>

#include "git/diff_options.hpp"
#include "git/init.hpp"
#include "git/query.hpp"
#include "utils/text.hpp"

namespace ravlin::git {

git_diff_options standard_diff_options() {
  git_diff_options opts;
  git_diff_options_init(&opts, GIT_DIFF_OPTIONS_VERSION);
  opts.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_SHOW_UNTRACKED_CONTENT |
               GIT_DIFF_SHOW_BINARY;
  opts.context_lines = 5;
  opts.interhunk_lines = 1;
  return opts;
}

Result<Diff> diff_tree_to_workdir(git_repository* repo, git_tree* base) {
  const git_diff_options opts = standard_diff_options();
  Diff diff;
  TRY_VOID(check(git_diff_tree_to_workdir_with_index(diff.out(), repo, base, &opts)));
  return diff;
}

namespace {

std::optional<std::string> side_path(const git_diff_file& file) {
  if (file.path == nullptr) return std::nullopt;
  return path_text(file.path);
}

std::string delta_key(const git_diff_delta* delta) {
  if (delta->new_file.path != nullptr) return path_text(delta->new_file.path);
  if (delta->old_file.path != nullptr) return path_text(delta->old_file.path);
  return {};
}

struct Accumulator {
  std::string text;
  bool has_hunk = false;
  int old_start = 0;
  int new_start = 0;
  std::size_t count = 0;
  bool binary = false;
};

struct PatchPass {
  std::unordered_map<std::string, Accumulator> by_key;
};

int on_line(const git_diff_delta* delta, const git_diff_hunk* hunk, const git_diff_line* line, void* payload) {
  auto& pass = *static_cast<PatchPass*>(payload);
  auto [it, inserted] = pass.by_key.try_emplace(delta_key(delta));
  Accumulator& acc = it->second;
  if (inserted) acc.binary = (delta->flags & GIT_DIFF_FLAG_BINARY) != 0;

  if (hunk != nullptr && (!acc.has_hunk || hunk->old_start != acc.old_start || hunk->new_start != acc.new_start)) {
    acc.has_hunk = true;
    acc.old_start = hunk->old_start;
    acc.new_start = hunk->new_start;
    acc.text += fmt::format("@@ -{},{} +{},{} @@\n", hunk->old_start, hunk->old_lines, hunk->new_start,
                            hunk->new_lines);
  }

  const std::string_view content(line->content, line->content_len);
  char prefix;
  switch (line->origin) {
    case GIT_DIFF_LINE_CONTEXT_EOFNL:
    case GIT_DIFF_LINE_ADD_EOFNL:
    case GIT_DIFF_LINE_DEL_EOFNL:
    case GIT_DIFF_LINE_FILE_HDR:
    case GIT_DIFF_LINE_HUNK_HDR:
    case GIT_DIFF_LINE_BINARY:
      return 0;
    case GIT_DIFF_LINE_ADDITION:
      prefix = '+';
      ++acc.count;
      break;
    case GIT_DIFF_LINE_DELETION:
      prefix = '-';
      ++acc.count;
      break;
    default:
      prefix = ' ';
      break;
  }
  acc.text.push_back(prefix);
  if (utils::is_valid_utf8(content)) acc.text.append(content);
  return 0;
}

}  // namespace

namespace query {

Result<std::vector<FileDiff>> run_diff_engine(Diff diff) {
  std::vector<FileDiff> files;
  const std::size_t n = git_diff_num_deltas(diff.get());
  files.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    FileDiff fd;
    fd.old_path = side_path(delta->old_file);
    fd.new_path = side_path(delta->new_file);
    files.push_back(std::move(fd));
  }

  PatchPass pass;
  pass.by_key.reserve(n);
  TRY_VOID(check(git_diff_print(diff.get(), GIT_DIFF_FORMAT_PATCH, on_line, &pass)));

  std::vector<FileDiff> result;
  result.reserve(files.size());
  for (auto& fd : files) {
    const std::string key = fd.key();
    auto it = pass.by_key.find(key);
    if (it == pass.by_key.end()) continue;
    Accumulator acc = std::move(it->second);
    pass.by_key.erase(it);
    if (is_sensitive_or_opaque(key, acc.text, acc.binary)) continue;
    fd.diff = std::move(acc.text);
    fd.line_count = acc.count;
    result.push_back(std::move(fd));
  }
  return result;
}

Result<std::vector<FileDiff>> commit_diff(const std::filesystem::path& repo_path, const std::string& old_id,
                                          const std::string& new_id) {
  Repository repo = TRY(discover(repo_path));
  auto lookup_tree = [&](const std::string& id) -> Result<Tree> {
    git_oid oid;
    TRY_VOID(check(git_oid_fromstrn(&oid, id.data(), id.size())));
    Commit commit;
    TRY_VOID(check(git_commit_lookup(commit.out(), repo.get(), &oid)));
    Tree tree;
    TRY_VOID(check(git_commit_tree(tree.out(), commit.get())));
    return tree;
  };
  Tree old_tree = TRY(lookup_tree(old_id));
  Tree new_tree = TRY(lookup_tree(new_id));
  const git_diff_options opts = standard_diff_options();
  Diff diff;
  TRY_VOID(check(git_diff_tree_to_tree(diff.out(), repo.get(), old_tree.get(), new_tree.get(), &opts)));
  return run_diff_engine(std::move(diff));
}

Result<std::vector<FileDiff>> changes_since_ref(const std::filesystem::path& repo_path, const std::string& revision) {
  if (!init::is_repo(repo_path)) return fail("'{}' is not a git repository", repo_path.string());
  Repository repo = TRY(discover(repo_path));
  Object obj = TRY(revparse_single(repo.get(), revision));
  Tree tree = TRY(peel_to_tree(obj.get()));
  Diff diff = TRY(diff_tree_to_workdir(repo.get(), tree.get()));
  return run_diff_engine(std::move(diff));
}

}  // namespace query
}  // namespace ravlin::git
