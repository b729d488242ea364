// The diffs this module makes and the diff engine: file diffs of a diff,
// each file's text rebuilt with our own hunk headers from its patch.

#include <algorithm>
#include <cstring>
#include <latch>
#include <numeric>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "git/diff_options.hpp"
#include "git/file_patch.hpp"
#include "git/init.hpp"
#include "git/query.hpp"
#include "git/worktree_scan.hpp"
#include "os/sys.hpp"
#include "utils/parallel.hpp"

namespace ravlin::git {

namespace {

// A working-tree diff fails when a file changes size between the moment
// libgit2 looks at it and the moment it reads it; another try sees the new
// state.
constexpr int kWorkingTreeDiffAttempts = 3;

// Fewer paths than this in a part are not worth a thread of their own. A
// part costs libgit2 a listing of every folder that holds one of its paths,
// so even a few hundred changed files spread over a tree are diffed sooner
// on several threads.
constexpr std::size_t kPathsPerPart = 64;

// The working tree against the index at the given paths.
Result<Diff> index_to_workdir(git_repository* repo, git_index* index, git_diff_options opts,
                              std::vector<char*>& paths) {
  opts.pathspec.strings = paths.data();
  opts.pathspec.count = paths.size();
  opts.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  Diff diff;
  for (int attempt = 1;; ++attempt) {
    const int rc = git_diff_index_to_workdir(diff.out(), repo, index, &opts);
    if (rc >= 0) return diff;
    const git_error* err = git_error_last();
    if (attempt == kWorkingTreeDiffAttempts || err == nullptr || err->klass != GIT_ERROR_OS)
      return fail(last_error(rc));
  }
}

// Whether some of the sorted paths lie under another listed one or name one
// folder twice ("d" and "d/"), so that they must be kept together: mostly
// none do. Paths in one folder have the same ancestors, looked up once.
template <typename FolderOf>
bool groups_needed(const std::vector<std::string>& paths, FolderOf folder_of) {
  std::vector<std::string_view> listed;
  listed.reserve(paths.size());
  for (const auto& path : paths) listed.push_back(folder_of(path));
  if (!std::is_sorted(listed.begin(), listed.end())) std::sort(listed.begin(), listed.end());
  if (std::adjacent_find(listed.begin(), listed.end()) != listed.end()) return true;
  std::optional<std::string_view> last_parent;
  for (const auto& path : paths) {
    const std::string_view own = folder_of(path);
    const std::string_view parent = own.substr(0, own.rfind('/') + 1);  // with its "/"; "" at the top
    if (parent == last_parent) continue;
    last_parent = parent;
    for (std::size_t slash = own.find('/'); slash < parent.size(); slash = own.find('/', slash + 1)) {
      if (std::binary_search(listed.begin(), listed.end(), own.substr(0, slash))) return true;
    }
  }
  return false;
}

// The sorted paths cut into parts of at least `min_size` that can be diffed
// apart, in path order. A path stays in the part of every listed path it
// lies under ("d" and "d/" match all of "d/..."), so that no two parts see
// the same file.
std::vector<std::vector<char*>> parts_of(std::vector<std::string>& paths, std::size_t min_size) {
  std::vector<std::vector<char*>> parts(1);
  if (paths.size() < 2 * min_size) {
    for (auto& path : paths) parts.back().push_back(path.data());
    return parts;
  }
  auto folder_of = [](std::string_view path) { return path.ends_with('/') ? path.substr(0, path.size() - 1) : path; };
  if (!groups_needed(paths, folder_of)) {
    // Every path is a group of its own: the parts are runs of the sorted
    // paths.
    for (auto& path : paths) {
      if (parts.back().size() >= min_size) parts.emplace_back();
      parts.back().push_back(path.data());
    }
    return parts;
  }
  std::unordered_set<std::string_view> listed;
  listed.reserve(paths.size());
  for (const auto& path : paths) listed.insert(folder_of(path));
  // Each path under its topmost listed ancestor (or itself), the groups
  // numbered in the order of their first path; then the paths placed group
  // by group, each group's in path order.
  std::unordered_map<std::string_view, std::size_t> group_of;
  group_of.reserve(paths.size());
  std::vector<std::size_t> group(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string_view own = folder_of(paths[i]);
    std::string_view root = own;
    for (std::size_t slash = own.find('/'); slash != std::string_view::npos; slash = own.find('/', slash + 1)) {
      if (listed.contains(own.substr(0, slash))) {
        root = own.substr(0, slash);
        break;
      }
    }
    const std::size_t next = group_of.size();
    group[i] = group_of.try_emplace(root, next).first->second;
  }
  std::vector<std::size_t> group_end(group_of.size(), 0);  // first counts, then where each group's paths end
  for (const std::size_t g : group) ++group_end[g];
  for (std::size_t g = 1; g < group_end.size(); ++g) group_end[g] += group_end[g - 1];
  std::vector<char*> ordered(paths.size());
  for (std::size_t i = paths.size(); i-- > 0;) ordered[--group_end[group[i]]] = paths[i].data();
  // group_end now holds where each group starts.
  for (std::size_t g = 0; g < group_end.size(); ++g) {
    if (parts.back().size() >= min_size) parts.emplace_back();
    const std::size_t end = g + 1 < group_end.size() ? group_end[g + 1] : ordered.size();
    parts.back().insert(parts.back().end(), ordered.begin() + static_cast<std::ptrdiff_t>(group_end[g]),
                        ordered.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return parts;
}

// Folders deeper than this are not followed in the index's cache of tree
// ids: the whole index is diffed instead.
constexpr int kMaxCachedDepth = 64;

// The paths (a folder's name stands for everything in it) at which the index
// read into `scan` can hold something else than `base`, found with the
// index's cache of tree ids: a folder whose cached id is the id of the base's
// tree there holds the same entries, and is passed over whole. In a folder
// where the two may differ, every name the base or the index has there is
// listed, except the subfolders both have, which are looked into in turn.
// None when the cache cannot tell.
class StagedPaths {
 public:
  StagedPaths(git_repository* repo, const WorktreeScan& scan) : repo_(repo), scan_(scan), trees_(scan.cached_trees()) {}

  Result<std::optional<std::vector<std::string>>> of(git_tree* base) {
    if (trees_.empty() || !TRY(visit(base, 0))) return std::nullopt;
    std::sort(paths_.begin(), paths_.end());
    paths_.erase(std::unique(paths_.begin(), paths_.end()), paths_.end());
    return std::move(paths_);
  }

 private:
  // The folder `trees_[next_]`, the base's `tree` there (or none); false
  // when it is too deep.
  Result<bool> visit(git_tree* tree, int depth) {
    const CachedTree& node = trees_[next_];
    if (node.id && tree != nullptr && git_oid_equal(&*node.id, git_tree_id(tree)) != 0) {
      next_ = after(next_);
      return true;
    }
    if (depth > kMaxCachedDepth) return false;
    ++next_;
    const std::size_t length = prefix_.size();
    std::unordered_set<std::string_view> followed;
    for (std::size_t k = 0; k < node.subfolders; ++k) {
      const CachedTree& child = trees_[next_];
      const git_tree_entry* entry = tree != nullptr ? git_tree_entry_byname(tree, child.name.c_str()) : nullptr;
      if (entry == nullptr || git_tree_entry_type(entry) != GIT_OBJECT_TREE) {
        next_ = after(next_);  // listed by its name below
        continue;
      }
      Tree subtree;
      TRY_VOID(check(git_tree_lookup(subtree.out(), repo_, git_tree_entry_id(entry))));
      prefix_.append(child.name).push_back('/');
      const bool told = TRY(visit(subtree.get(), depth + 1));
      prefix_.resize(length);
      if (!told) return false;
      followed.insert(child.name);
    }
    const auto list = [&](std::string_view name) {
      if (!followed.contains(name)) paths_.push_back(prefix_ + std::string(name));
    };
    const std::size_t entries = tree != nullptr ? git_tree_entrycount(tree) : 0;
    for (std::size_t i = 0; i < entries; ++i) list(git_tree_entry_name(git_tree_entry_byindex(tree, i)));
    // The index's files here, and the first folder on the way to each
    // deeper one.
    std::string_view last;
    for (const git_index_entry& e : scan_.entries_under(prefix_)) {
      const std::string_view rest = std::string_view(e.path).substr(length);
      const std::string_view name = rest.substr(0, rest.find('/'));
      if (name != last) list(name);
      last = name;
    }
    return true;
  }

  // The folder after folder `i` and all of its subfolders.
  std::size_t after(std::size_t i) const {
    for (std::size_t pending = 1; pending > 0; ++i) pending = pending - 1 + trees_[i].subfolders;
    return i;
  }

  git_repository* repo_;
  const WorktreeScan& scan_;
  const std::vector<CachedTree>& trees_;
  std::size_t next_ = 0;
  std::string prefix_;
  std::vector<std::string> paths_;
};

// Whether diffs of disjoint paths, one after the other, hold their deltas in
// the order of one diff (libgit2 sorts a diff's deltas by their old paths,
// ignoring case when the diffs do) and can be read as one without the
// repositories they were made with: the patch of a submodule is made from the
// diff and looks the submodule up in the diff's repository, which for a part
// was a thread's own and is closed by then.
bool readable_as_one(const std::vector<Diff>& parts) {
  const git_diff_delta* last = nullptr;
  for (const Diff& part : parts) {
    const std::size_t n = git_diff_num_deltas(part.get());
    for (std::size_t i = 0; i < n; ++i) {
      const git_diff_delta* delta = git_diff_get_delta(part.get(), i);
      if (delta->old_file.mode == GIT_FILEMODE_COMMIT || delta->new_file.mode == GIT_FILEMODE_COMMIT) return false;
    }
    if (n == 0) continue;
    const git_diff_delta* first = git_diff_get_delta(part.get(), 0);
    if (last != nullptr) {
      const bool icase = git_diff_is_sorted_icase(part.get()) != 0;
      const int cmp = icase ? os::compare_ignoring_case(last->old_file.path, first->old_file.path)
                            : std::strcmp(last->old_file.path, first->old_file.path);
      if (cmp >= 0) return false;
    }
    last = git_diff_get_delta(part.get(), n - 1);
  }
  return true;
}

}  // namespace

git_diff_options standard_diff_options() {
  git_diff_options opts;
  git_diff_options_init(&opts, GIT_DIFF_OPTIONS_VERSION);
  opts.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_SHOW_UNTRACKED_CONTENT |
               GIT_DIFF_SHOW_BINARY | GIT_DIFF_INCLUDE_TYPECHANGE;
  opts.context_lines = 5;
  opts.interhunk_lines = 1;
  return opts;
}

Result<DiffParts> diff_tree_to_workdir(git_repository* repo, git_tree* base) {
  git_diff_options opts = standard_diff_options();
  // libgit2 loads the index (checking its checksum) and works out what it
  // holds against the base here, while other threads read the same index
  // file and compare the working tree with it; the final diff is the two
  // merged, as libgit2 makes a diff of the working tree through the index.
  // Should libgit2 have loaded another version of the file, the working
  // tree is compared again with the index it holds.
  std::string root = workdir(repo).value_or(std::filesystem::path()).string();
  const std::filesystem::path index_file = std::filesystem::path(git_repository_path(repo)) / "index";
  std::optional<WorktreeScan> early;
  std::latch file_read(1);
  bool same_file = false;
  std::vector<std::string> paths;
  Index index;
  Diff staged;
  {
    std::jthread worktree([&] {
      early = WorktreeScan::of_index_file(std::move(root), index_file);
      file_read.count_down();
      if (early) paths = early->run();
    });
    index = TRY(repository_index(repo));
    file_read.wait();
    same_file = early && early->read_from(index.get());
    // The index against the base only where the index's cache of tree ids
    // does not tell them the same. With nothing to look at, the one path
    // given is ".git", which no index holds.
    std::optional<std::vector<std::string>> staged_paths;
    if (same_file && base != nullptr) staged_paths = TRY(StagedPaths(repo, *early).of(base));
    std::vector<char*> pathspec;
    std::string no_path = ".git";
    git_diff_options staged_opts = opts;
    if (staged_paths) {
      for (std::string& path : *staged_paths) pathspec.push_back(path.data());
      if (pathspec.empty()) pathspec.push_back(no_path.data());
      staged_opts.pathspec = {pathspec.data(), pathspec.size()};
      staged_opts.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    }
    if (!staged_paths) {
      TRY_VOID(check(git_diff_tree_to_index(staged.out(), repo, base, index.get(), &opts)));
    } else {
      // libgit2 keeps the options in the diff it makes, the path list with
      // them, which ends here: that diff's deltas go onto an empty diff made
      // with the plain options.
      Diff restricted;
      TRY_VOID(check(git_diff_tree_to_index(restricted.out(), repo, base, index.get(), &staged_opts)));
      TRY_VOID(check(git_diff_tree_to_tree(staged.out(), repo, nullptr, nullptr, &opts)));
      TRY_VOID(check(git_diff_merge(staged.get(), restricted.get())));
    }
  }
  if (!same_file) paths = WorktreeScan(repo, index.get()).run();
  const std::size_t staged_deltas = git_diff_num_deltas(staged.get());
  for (std::size_t i = 0; i < staged_deltas; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(staged.get(), i);
    if (delta->old_file.path != nullptr) paths.emplace_back(delta->old_file.path);
    if (delta->new_file.path != nullptr) paths.emplace_back(delta->new_file.path);
  }
  if (paths.empty()) return DiffParts(std::move(staged));  // nothing can differ
  // Mostly the paths come sorted but for the few found by listing folders
  // and the staged ones at the end: those are sorted and merged in.
  const auto sorted_end = std::is_sorted_until(paths.begin(), paths.end());
  std::sort(sorted_end, paths.end());
  std::inplace_merge(paths.begin(), sorted_end, paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

  // Many paths are diffed in parts on several threads, each with a
  // repository handle of its own and the one index (only read); no file is
  // in two parts, so the parts merged give the deltas of one diff.
  const unsigned threads = utils::hardware_threads();
  std::vector<std::vector<char*>> parts = parts_of(paths, std::max(kPathsPerPart, paths.size() / threads));
  const utils::ParallelFor how{.name = "git-worktree-diff", .max_threads = threads};
  RepositoryPerThread repos(repo, utils::thread_count(parts.size(), how), index.get());
  std::vector<std::optional<Result<Diff>>> diffs(parts.size());
  // A part holding a folder that is new to the index (listed with its "/")
  // has libgit2 walk all of it, however many files it holds: such parts go
  // first, so that no thread is left with one after the others are done.
  std::vector<std::size_t> order(parts.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_partition(order.begin(), order.end(), [&](std::size_t k) {
    return std::ranges::any_of(parts[k], [](const char* path) { return std::string_view(path).ends_with('/'); });
  });
  utils::parallel_for(parts.size(), how, [&](std::size_t item, unsigned thread) {
    const std::size_t k = order[item];
    auto own = repos.get(thread);
    if (!own) {
      diffs[k].emplace(fail(std::move(own.error())));
    } else {
      diffs[k].emplace(index_to_workdir(*own, index.get(), opts, parts[k]));
    }
  });
  std::vector<Diff> merged;
  merged.reserve(diffs.size());
  for (auto& diff : diffs) {
    if (!*diff) return fail(std::move(diff->error()));
    merged.push_back(std::move(**diff));
  }
  // With nothing staged the index holds the base at every path, and the
  // parts, one after the other, are the diff, unless a file and a folder of
  // one name put a part's paths among another's, or a submodule changed.
  if (staged_deltas == 0 && readable_as_one(merged)) return DiffParts(std::move(merged));
  // libgit2 copies the deltas of both diffs at every merge: merged one by
  // one onto the same diff, the first parts would be copied again at each.
  // They are merged in pairs, round by round (each delta copied once a
  // round; threads for the pairs cost more than they saved), and the result
  // onto the index's diff against the base.
  while (merged.size() > 1) {
    for (std::size_t k = 0; 2 * k + 1 < merged.size(); ++k)
      TRY_VOID(check(git_diff_merge(merged[2 * k].get(), merged[2 * k + 1].get())));
    for (std::size_t k = 1; 2 * k < merged.size(); ++k) merged[k] = std::move(merged[2 * k]);
    merged.resize((merged.size() + 1) / 2);
  }
  TRY_VOID(check(git_diff_merge(staged.get(), merged.front().get())));
  return DiffParts(std::move(staged));
}

namespace query {

Result<std::vector<FileDiff>> run_diff_engine(git_repository* repo, const DiffParts& diff, NewSide new_side) {
  const std::vector<DeltaPatch> patches = TRY(compute_patches(repo, diff, new_side));
  return file_diffs_of(patches);
}

Result<std::vector<FileDiff>> commit_diff(const std::filesystem::path& repo_path, const std::string& old_id,
                                          const std::string& new_id) {
  Repository repo = TRY(discover(repo_path));
  return commit_diff(repo.get(), old_id, new_id);
}

Result<std::vector<FileDiff>> commit_diff(git_repository* repo, const std::string& old_id, const std::string& new_id) {
  auto lookup_tree = [&](const std::string& id) -> Result<Tree> {
    git_oid oid;
    TRY_VOID(check(git_oid_fromstrn(&oid, id.data(), id.size())));
    Commit commit;
    TRY_VOID(check(git_commit_lookup(commit.out(), repo, &oid)));
    Tree tree;
    TRY_VOID(check(git_commit_tree(tree.out(), commit.get())));
    return tree;
  };
  Tree old_tree = TRY(lookup_tree(old_id));
  Tree new_tree = TRY(lookup_tree(new_id));
  const git_diff_options opts = standard_diff_options();
  Diff diff;
  TRY_VOID(check(git_diff_tree_to_tree(diff.out(), repo, old_tree.get(), new_tree.get(), &opts)));
  return run_diff_engine(repo, DiffParts(std::move(diff)), NewSide::Tree);
}

Result<std::vector<FileDiff>> changes_since_ref(const std::filesystem::path& repo_path, const std::string& revision) {
  if (!init::is_repo(repo_path)) return fail("'{}' is not a git repository", repo_path.string());
  Repository repo = TRY(discover(repo_path));
  Object obj = TRY(revparse_single(repo.get(), revision));
  Tree tree = TRY(peel_to_tree(obj.get()));
  const DiffParts diff = TRY(diff_tree_to_workdir(repo.get(), tree.get()));
  return run_diff_engine(repo.get(), diff, NewSide::WorkingTree);
}

}  // namespace query
}  // namespace ravlin::git
