/*
 * Reads a repository through libgit2 and hands back plain values: a snapshot of uncommitted
 * changes, commit listings and counts, tag names and ids. Functions that take a path discover the
 * repository and pass its raw pointer on, so their owning handle has to outlive that call. The
 * snapshot is the longest route: HEAD's tree is diffed with the working tree, deltas are rendered
 * on several threads into slots indexed by delta, and the calling thread then joins those slots in
 * delta order. Functions returning a Result report failure as an error, while the others answer it
 * with an empty or fallback value.
 */
#include "git/query.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "git/diff_options.hpp"
#include "git/repo_files.hpp"
#include "utils/lexical_path.hpp"
#include "utils/parallel.hpp"
#include "utils/text.hpp"

namespace ravlin::git::query {

namespace {

// Peeling lets an annotated tag stand for its commit; a revision naming a tree or blob fails here.
// The peeled commit has a handle of its own, so `obj` may be freed on return.
Result<Commit> resolve_commit(git_repository* repo, const std::string& revision) {
  Object obj = TRY(revparse_single(repo, revision));
  return peel_to_commit(obj.get());
}

// A copy is reported as a rename, and type changes or conflicts fall to the default together with
// plain modifications.
shared_types::ChangeType change_type_of(git_delta_t status) {
  using shared_types::ChangeType;
  switch (status) {
    case GIT_DELTA_ADDED:
      return ChangeType::New;
    case GIT_DELTA_DELETED:
      return ChangeType::Removed;
    case GIT_DELTA_RENAMED:
    case GIT_DELTA_COPIED:
      return ChangeType::Renamed;
    default:
      // Untracked files land here: only what the index holds as added is new.
      return ChangeType::Edited;
  }
}

// A summary that is missing, empty or not valid UTF-8 gives none; bad bytes are not replaced here
// as path_text does. The text is copied because libgit2's pointer belongs to the commit.
std::optional<std::string> commit_summary(git_commit* commit) {
  const char* summary = git_commit_summary(commit);
  if (summary == nullptr || summary[0] == '\0' || !utils::is_valid_utf8(summary)) return std::nullopt;
  return std::string(summary);
}

Result<std::vector<shared_types::Commit>> walk_log(git_repository* repo, const std::string& revision,
                                                   std::optional<std::size_t> limit) {
  Commit start = TRY(resolve_commit(repo, revision));
  std::vector<shared_types::Commit> rows;
  // Tested only after the revision is resolved, so an unknown revision fails even with a limit of
  // 0.
  if (limit && *limit == 0) return rows;
  // Newest first by commit time, as `git log` lists them: a commit joins the
  // queue only when a child of it has been listed, so a parent never comes
  // before its child (also among commits of one second), and only the
  // commits listed and their parents are read.
  struct Queued {
    std::int64_t time;
    std::uint64_t order;  // ties: the one queued first
    Commit commit;
  };
  // The standard heap keeps its greatest element in front, so "less" here means listed later: an
  // older time or, at equal times, a higher order. With two commits at time 100 and orders 0 and
  // 1, order 0 comes out first.
  auto later = [](const Queued& a, const Queued& b) { return a.time != b.time ? a.time < b.time : a.order > b.order; };
  std::vector<Queued> queue;
  // Ids are entered when a commit is queued, not when it is listed. If both parents of a merge
  // share one parent, the second insert fails and that ancestor is listed once.
  std::set<std::string> seen;
  std::uint64_t order = 0;
  auto push = [&](Commit commit) {
    const std::int64_t time = git_commit_time(commit.get());
    queue.push_back({time, order++, std::move(commit)});
    std::push_heap(queue.begin(), queue.end(), later);
  };
  seen.insert(oid_hex(git_commit_id(start.get())));
  push(std::move(start));
  while (!queue.empty() && (!limit || rows.size() < *limit)) {
    // pop_heap moves the front element to the back of the vector, where it can be moved out and
    // dropped.
    std::pop_heap(queue.begin(), queue.end(), later);
    Commit commit = std::move(queue.back().commit);
    queue.pop_back();
    shared_types::Commit row;
    row.hash = oid_hex(git_commit_id(commit.get()));
    row.tree_hash = oid_hex(git_commit_tree_id(commit.get()));
    row.message = commit_summary(commit.get());
    row.created_at = static_cast<std::int64_t>(git_commit_time(commit.get()));
    rows.push_back(std::move(row));
    const unsigned parents = git_commit_parentcount(commit.get());
    for (unsigned i = 0; i < parents; ++i) {
      if (!seen.insert(oid_hex(git_commit_parent_id(commit.get(), i))).second) continue;
      Commit parent;
      TRY_VOID(check(git_commit_parent(parent.out(), commit.get(), i)));
      push(std::move(parent));
    }
  }
  return rows;
}

}  // namespace

Result<shared_types::GitStatus> status(const std::filesystem::path& repo_path) {
  auto opened = discover(repo_path);
  if (!opened || !workdir(opened->get())) return fail("'{}' is not a git repository", repo_path.string());
  // Declared before the tree, the diff and the patches, so the repository is freed after them.
  Repository repo = std::move(*opened);

  shared_types::GitStatus st;
  st.branch = RepositoryBranchSource(repo.get()).current_branch();
  {
    Reference head;
    if (git_repository_head(head.out(), repo.get()) == 0) {
      if (const git_oid* target = git_reference_target(head.get())) st.head_commit_hash = oid_hex(target);
    }
  }
  // Without a commit the base is the empty tree: index entries diff as
  // added, every other file as untracked.
  Tree base;
  if (auto commit = head_commit(repo.get())) {
    if (git_commit_tree(base.out(), commit->get()) < 0) base.reset();
  }
  const DiffParts diff = TRY(diff_tree_to_workdir(repo.get(), base.get()));
  // Every working-tree file is read once; the counts, the patch text and the
  // change records below all come from these patches. Each delta is rendered
  // on the thread that computed it, and its patch dropped there unless its
  // key's file diff needs another delta too.
  const int abbrev = id_abbrev(repo.get());
  const std::size_t n = diff.num_deltas();
  // Each thread's texts one after the other, and where each delta's lies.
  struct TextPiece {
    // Offsets rather than pointers, since a thread's text may move in memory as more is appended
    // to it.
    unsigned thread = 0;
    std::size_t start = 0;
    std::size_t size = 0;
  };
  std::vector<std::string> thread_texts(utils::hardware_threads());
  std::vector<TextPiece> pieces(n);
  std::vector<LineTotals> lines(n);
  // The records are made in place and those of deltas without one (opaque
  // files) left out at the end.
  std::vector<shared_types::Change> changes(n);
  // Not vector<bool>: that packs neighbouring flags into one word, and threads setting different
  // flags would race.
  std::vector<char> has_change(n, 0);
  std::vector<shared_types::GitFileStatus> files(n);
  // Runs on several threads without a lock: it writes only the slots of delta `i` and the text of
  // its own thread. The vectors are sized beforehand and must not grow while it runs.
  const auto render = [&](std::size_t i, unsigned thread, DeltaPatch& dp) {
    std::string& text = thread_texts[thread];
    const std::size_t start = text.size();
    for (const PatchSection& section : dp.sections) append_patch_text(text, section, abbrev);
    pieces[i] = {thread, start, text.size() - start};
    lines[i] = line_totals(dp);
    // The patch is left whole for shared_key_file_diffs, and its key is moved into `files` after
    // that.
    if (dp.key_shared) return;
    if (auto fd = file_diff_of(dp)) {
      changes[i] = file_diff_to_change(std::move(*fd), 0, false);
      has_change[i] = 1;
    }
    // Nothing else needs the delta: it is freed on the thread that made it.
    files[i] = {std::move(dp.key), change_type_of(dp.status)};
    dp = DeltaPatch();
  };
  // Must equal the size of thread_texts, which render indexes by thread number.
  const auto threads = static_cast<unsigned>(thread_texts.size());
  std::vector<DeltaPatch> patches = TRY(compute_patches(repo.get(), diff, NewSide::WorkingTree, render, threads));
  // Has to come before the loop below, which moves the keys out of the shared patches.
  for (auto& [i, fd] : shared_key_file_diffs(patches)) {
    changes[i] = file_diff_to_change(std::move(fd), 0, false);
    has_change[i] = 1;
  }

  std::size_t text_size = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (patches[i].key_shared) files[i] = {std::move(patches[i].key), change_type_of(patches[i].status)};
    st.additions += lines[i].additions;
    st.deletions += lines[i].deletions;
    text_size += pieces[i].size;
  }
  // text_size is the exact sum of the pieces, so pieces of 5, 0 and 7 bytes fill 12. Walking them
  // by delta index gives the same text whichever thread rendered which delta.
  st.diff.resize_and_overwrite(text_size, [&](char* out, std::size_t size) {
    for (const TextPiece& piece : pieces) {
      out = std::copy_n(thread_texts[piece.thread].data() + piece.start, piece.size, out);
    }
    return size;
  });
  st.files = std::move(files);
  // Closes the gaps in place, keeping delta order. With flags 1, 0, 1 the record at 2 moves to 1
  // and the size becomes 2; the test on `kept` avoids moving a record onto itself.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (has_change[i] == 0) continue;
    if (kept != i) changes[kept] = std::move(changes[i]);
    ++kept;
  }
  changes.resize(kept);
  st.changes = std::move(changes);

  // There is one file entry per delta, so a changed file without a change record still makes this
  // false.
  st.clean_head = st.files.empty();
  return st;
}

Result<std::vector<shared_types::Commit>> log(const std::filesystem::path& repo_path, const std::string& revision,
                                              std::optional<std::size_t> limit) {
  Repository repo = TRY(discover(repo_path));
  return walk_log(repo.get(), revision, limit);
}

Result<std::vector<shared_types::Commit>> log(git_repository* repo, const std::string& revision,
                                              std::optional<std::size_t> limit) {
  return walk_log(repo, revision, limit);
}

Result<std::vector<shared_types::Commit>> log_from_commit(const std::filesystem::path& repo_path,
                                                          const std::string& revision, std::size_t limit) {
  // One more for the starting commit: a limit of 5 lists up to 6 rows. The largest value is kept
  // as it is, because adding 1 would wrap to 0 and list nothing.
  const std::size_t bound = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  Repository repo = TRY(discover(repo_path));
  return walk_log(repo.get(), revision, bound);
}

shared_types::FileDiffContents file_diff_contents(const std::filesystem::path& repo_path, const std::string& file) {
  shared_types::FileDiffContents contents;
  const auto rel = utils::normalize_relative_path(file);
  if (!rel) return contents;
  auto repo = discover(repo_path);
  if (!repo) return contents;
  contents.original = repo_files::head_file_contents(repo->get(), rel->string());
  contents.modified = repo_files::workdir_file_contents(repo->get(), rel->string());
  return contents;
}

// On a branch without commits git_repository_head fails, and on a detached HEAD the shorthand is
// "HEAD"; both give none.
std::optional<std::string> RepositoryBranchSource::current_branch() const {
  Reference head;
  if (git_repository_head(head.out(), repo_) < 0) return std::nullopt;
  const char* shorthand = git_reference_shorthand(head.get());
  if (shorthand == nullptr) return std::nullopt;
  const std::string_view name(shorthand);
  if (name == "HEAD" || !utils::is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> PathBranchSource::current_branch() const {
  auto repo = discover(path_);
  if (!repo) return std::nullopt;
  return RepositoryBranchSource(repo->get()).current_branch();
}

Result<std::size_t> commit_count(const std::filesystem::path& repo_path, const std::string& revision) {
  Repository repo = TRY(discover(repo_path));
  Commit start = TRY(resolve_commit(repo.get(), revision));
  // The id points into `start`, which therefore has to live until the count is done.
  return count_commits(repo.get(), *git_commit_id(start.get()));
}

// Hiding a commit also hides its ancestors: on a line A, B, C, counting from C with A hidden gives
// 2. Order does not matter for a count, so no sorting is asked for.
Result<std::size_t> count_commits(git_repository* repo, const git_oid& from, const git_oid* hidden) {
  Revwalk walk;
  TRY_VOID(check(git_revwalk_new(walk.out(), repo)));
  TRY_VOID(check(git_revwalk_sorting(walk.get(), GIT_SORT_NONE)));
  TRY_VOID(check(git_revwalk_push(walk.get(), &from)));
  if (hidden != nullptr) TRY_VOID(check(git_revwalk_hide(walk.get(), hidden)));
  std::size_t count = 0;
  git_oid oid;
  int rc;
  while ((rc = git_revwalk_next(&oid, walk.get())) == 0) ++count;
  // GIT_ITEROVER is the normal end of the walk; another code means it broke off, and the partial
  // count is discarded.
  if (rc != GIT_ITEROVER) return fail(last_error(rc));
  return count;
}

std::vector<std::string> read_tags(const std::filesystem::path& repo_path, const std::string& commit_id) {
  auto repo = discover(repo_path);
  if (!repo) return {};
  return read_tags(repo->get(), commit_id);
}

std::vector<std::string> read_tags(git_repository* repo, const std::string& commit_id) {
  std::vector<std::string> names;
  git_oid oid;
  // A shortened id is filled up with zeros rather than searched for as a prefix, so callers need
  // to pass the full id.
  if (git_oid_fromstrn(&oid, commit_id.data(), commit_id.size()) < 0) return names;
  Object target;
  if (git_object_lookup(target.out(), repo, &oid, GIT_OBJECT_ANY) < 0) return names;
  const git_oid* target_id = git_object_id(target.get());

  ReferenceIterator iter;
  if (git_reference_iterator_new(iter.out(), repo) < 0) return names;
  for (;;) {
    Reference ref;
    const int rc = git_reference_next(ref.out(), iter.get());
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) continue;  // an unreadable reference is skipped
    const char* name = git_reference_name(ref.get());
    if (name == nullptr || !std::string_view(name).starts_with("refs/tags/")) continue;
    Object peeled;
    // Peeling to ANY follows an annotated tag to the first object that is not a tag, so both kinds
    // of tag compare by what they finally point at.
    if (git_reference_peel(peeled.out(), ref.get(), GIT_OBJECT_ANY) < 0) continue;
    if (git_oid_equal(git_object_id(peeled.get()), target_id) == 0) continue;
    const char* shorthand = git_reference_shorthand(ref.get());
    if (shorthand == nullptr || !utils::is_valid_utf8(shorthand)) continue;
    names.emplace_back(shorthand);
  }
  return names;
}

bool has_head_commit(const std::filesystem::path& repo_path) {
  auto repo = discover(repo_path);
  return repo && head_commit(repo->get()).has_value();
}

Result<Oid> head_oid(git_repository* repo) {
  Reference head;
  TRY_VOID(check(git_repository_head(head.out(), repo), "failed to read repository HEAD"));
  Object peeled;
  TRY_VOID(check(git_reference_peel(peeled.out(), head.get(), GIT_OBJECT_COMMIT), "HEAD does not resolve to a commit"));
  // Oid copies the id, which lies inside `peeled` and goes with it on return.
  return Oid(*git_object_id(peeled.get()));
}

std::optional<std::string> get_ref_sha(const std::filesystem::path& repo_path, const std::string& revision) {
  auto repo = discover(repo_path);
  if (!repo) return std::nullopt;
  auto obj = revparse_single(repo->get(), revision);
  if (!obj) return std::nullopt;
  return oid_hex(git_object_id(obj->get()));
}

std::filesystem::path repo_root(const std::filesystem::path& path) {
  auto repo = discover(path);
  if (!repo) return path;
  if (auto dir = workdir(repo->get())) return *dir;
  return path;
}

std::optional<std::string> backup_anchor_commit(const std::filesystem::path& repo_path, const std::string& branch) {
  auto repo = discover(repo_path);
  if (!repo) return std::nullopt;
  Reference ref;
  // The full reference name keeps a tag or remote branch of the same name from matching.
  if (git_reference_lookup(ref.out(), repo->get(), ("refs/heads/" + branch).c_str()) < 0) return std::nullopt;
  Object peeled;
  if (git_reference_peel(peeled.out(), ref.get(), GIT_OBJECT_COMMIT) < 0) return std::nullopt;
  // The cast holds because the peel above asked for a commit. A root commit has no parent 0, which
  // comes back as null and gives none.
  const git_oid* parent = git_commit_parent_id(reinterpret_cast<git_commit*>(peeled.get()), 0);
  if (parent == nullptr) return std::nullopt;
  return oid_hex(parent);
}

}  // namespace ravlin::git::query
