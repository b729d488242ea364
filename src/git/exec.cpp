#include "git/exec.hpp"

#include <fmt/ranges.h>
#include <git2/sys/repository.h>

#include <algorithm>
#include <set>
#include <vector>

#include "git/query.hpp"
#include "logging/log.hpp"
#include "os/files.hpp"
#include "utils/files.hpp"
#include "utils/lexical_path.hpp"
#include "utils/text.hpp"

namespace ravlin::git::exec {

namespace {

constexpr std::string_view kLogTarget = "ravlin::git::exec";

// A path list of one entry for libgit2's pathspec arguments.
class Pathspec {
 public:
  explicit Pathspec(std::string path) : path_(std::move(path)), ptr_(path_.data()) {
    array_.strings = &ptr_;
    array_.count = 1;
  }
  Pathspec(const Pathspec&) = delete;
  Pathspec& operator=(const Pathspec&) = delete;
  git_strarray* get() { return &array_; }

 private:
  std::string path_;
  char* ptr_;
  git_strarray array_{};
};

Result<Signature> signature() {
  Signature sig;
  TRY_VOID(check(git_signature_now(sig.out(), kSignatureName, kSignatureEmail), "create git signature"));
  return sig;
}

git_checkout_options forced_checkout() {
  git_checkout_options opts;
  git_checkout_options_init(&opts, GIT_CHECKOUT_OPTIONS_VERSION);
  // Forced, and without GIT_CHECKOUT_REMOVE_IGNORED: ignored files are never touched.
  opts.checkout_strategy = GIT_CHECKOUT_FORCE;
  return opts;
}

// HEAD's commit, or none when HEAD does not resolve (no commit yet).
std::optional<Commit> parent_commit(git_repository* repo) {
  auto commit = head_commit(repo);
  if (!commit) return std::nullopt;
  return std::move(*commit);
}

// A commit with the tree of HEAD.
std::unexpected<Error> nothing_to_commit() { return fail(Error("nothing to commit").with_payload(NothingToCommit{})); }

Result<CommitInfo> write_commit(git_repository* repo, const git_oid& tree_id, const std::optional<Commit>& parent,
                                const std::string& message) {
  Tree tree;
  TRY_VOID(check(git_tree_lookup(tree.out(), repo, &tree_id), "git2 find commit tree"));
  Signature sig = TRY(signature());
  const git_commit* parents[1] = {parent ? parent->get() : nullptr};
  git_oid commit_id;
  TRY_VOID(check(git_commit_create(&commit_id, repo, "HEAD", sig.get(), sig.get(), nullptr, message.c_str(), tree.get(),
                                   parent ? 1 : 0, parents),
                 "git2 create commit"));
  return CommitInfo{oid_hex(&commit_id), oid_hex(&tree_id)};
}

// The status entries of untracked, not ignored files (new directories
// recursed into), in status order.
Result<StatusList> untracked_status(git_repository* repo) {
  git_status_options opts;
  git_status_options_init(&opts, GIT_STATUS_OPTIONS_VERSION);
  opts.show = GIT_STATUS_SHOW_WORKDIR_ONLY;
  opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  StatusList list;
  TRY_VOID(check(git_status_list_new(list.out(), repo, &opts)));
  return list;
}

// The untracked paths the ignore rules cover now; an ignored folder is one
// entry ending in "/".
Result<std::vector<std::string>> ignored_paths(git_repository* repo) {
  git_status_options opts;
  git_status_options_init(&opts, GIT_STATUS_OPTIONS_VERSION);
  opts.show = GIT_STATUS_SHOW_WORKDIR_ONLY;
  opts.flags = GIT_STATUS_OPT_INCLUDE_IGNORED;
  StatusList list;
  TRY_VOID(check(git_status_list_new(list.out(), repo, &opts)));
  std::vector<std::string> paths;
  const std::size_t n = git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < n; ++i) {
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    if ((entry->status & GIT_STATUS_IGNORED) == 0 || entry->index_to_workdir == nullptr) continue;
    const git_diff_delta* delta = entry->index_to_workdir;
    const char* path = delta->new_file.path != nullptr ? delta->new_file.path : delta->old_file.path;
    if (path != nullptr) paths.emplace_back(path);
  }
  return paths;
}

bool covered_by(const std::vector<std::string>& kept, std::string_view path) {
  for (const std::string& k : kept) {
    if (path == k || (k.ends_with('/') && path.starts_with(k))) return true;
  }
  return false;
}

std::vector<std::string> new_in_workdir_paths(git_status_list* list) {
  std::vector<std::string> paths;
  const std::size_t n = git_status_list_entrycount(list);
  for (std::size_t i = 0; i < n; ++i) {
    const git_status_entry* entry = git_status_byindex(list, i);
    if ((entry->status & GIT_STATUS_WT_NEW) == 0 || entry->index_to_workdir == nullptr) continue;
    const git_diff_delta* delta = entry->index_to_workdir;
    const char* path = delta->new_file.path != nullptr ? delta->new_file.path : delta->old_file.path;
    if (path != nullptr) paths.emplace_back(path);
  }
  return paths;
}

// The first folder of a relative path (leading folders first) that is a
// symbolic link in the working tree; none when every existing folder of the
// path is a real directory.
std::optional<std::string> first_link_in_path(const std::filesystem::path& root, std::string_view rel) {
  for (std::size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
    const std::string prefix(rel.substr(0, slash));
    const auto st = os::lstat((root / prefix).c_str());
    if (!st) return std::nullopt;  // nothing further exists
    if (S_ISLNK(st->st_mode)) return prefix;
  }
  return std::nullopt;
}

// A file path that came from outside (the front end) made safe to use: ".."
// and "." applied lexically, no escape above the root, no component naming
// ".git" (in any of the forms a Mac or Windows file system takes for it),
// and the directory holding it, with symbolic links resolved, inside the
// working tree, with no symbolic link standing for one of its folders.
// Returns the normalised relative path.
Result<std::string> contained_path(git_repository* repo, const std::string& file) {
  auto refused = [&] { return fail("path `{}` is outside the repository work tree", file); };
  auto normalized = utils::normalize_relative_path(file);
  if (!normalized || normalized->empty() || utils::reaches_git_folder(*normalized)) return refused();
  const std::filesystem::path& rel_path = *normalized;
  const std::string rel = rel_path.string();
  if (auto dir = workdir(repo)) {
    std::error_code ec;
    const auto root = std::filesystem::canonical(*dir, ec);
    if (ec) return fail(os_failure(fmt::format("inspect repository work tree `{}`", dir->string()), ec.value()));
    const auto parent = std::filesystem::weakly_canonical(*dir / rel_path.parent_path(), ec);
    if (ec || !utils::lies_inside_lexically(parent, root)) return refused();
    // git never follows a link that stands where a folder of the path
    // should be: the file beyond it is not the repository's.
    if (auto link = first_link_in_path(*dir, rel)) {
      return fail("path `{}` is beyond the symbolic link `{}`", file, *link);
    }
  }
  return rel;
}

bool exists_no_follow(const std::filesystem::path& p) { return os::lstat(p.c_str()).has_value(); }

// One path a forced checkout is about to write, with its mode.
struct CheckoutEntry {
  std::string path;
  std::uint32_t mode = 0;
};

// A forced checkout writes into whatever stands at a path. Where a symbolic
// link stands in place of a folder of an entry, or in place of an entry that
// is not itself a link, the link is removed first so that the checkout puts
// the real folder or file there, as git does; the link's target is never
// written to.
Result<void> remove_links_in_the_way(const std::filesystem::path& root, const std::vector<CheckoutEntry>& entries) {
  std::set<std::string, std::less<>> folders_seen;
  auto remove_link = [&](const std::string& rel, std::string_view what) -> Result<void> {
    logging::info(kLogTarget, "removing the symbolic link `{}` where the checkout puts a {}", rel, what);
    if (auto removed = os::unlink((root / rel).c_str()); !removed && removed.error().code != ENOENT) {
      return fail(os_failure(fmt::format("remove symbolic link `{}`", (root / rel).string()), removed.error().code));
    }
    return {};
  };
  for (const CheckoutEntry& entry : entries) {
    const std::string_view path = entry.path;
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      const std::string_view folder = path.substr(0, slash);
      if (folders_seen.contains(folder)) continue;
      folders_seen.emplace(folder);
      const auto st = os::lstat((root / folder).c_str());
      if (!st) break;  // nothing further exists
      if (S_ISLNK(st->st_mode)) {
        TRY_VOID(remove_link(std::string(folder), "folder"));
        break;
      }
    }
    if (entry.mode == GIT_FILEMODE_LINK || entry.mode == GIT_FILEMODE_COMMIT || entry.mode == GIT_FILEMODE_TREE) {
      continue;
    }
    if (const auto st = os::lstat((root / entry.path).c_str()); st && S_ISLNK(st->st_mode)) {
      TRY_VOID(remove_link(entry.path, "file"));
    }
  }
  return {};
}

std::vector<CheckoutEntry> index_entries(git_index* index) {
  std::vector<CheckoutEntry> entries;
  const std::size_t n = git_index_entrycount(index);
  entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(index, i);
    entries.push_back({e->path, e->mode});
  }
  return entries;
}

int collect_tree_entry(const char* root, const git_tree_entry* entry, void* payload) {
  if (git_tree_entry_type(entry) == GIT_OBJECT_TREE) return 0;
  auto& entries = *static_cast<std::vector<CheckoutEntry>*>(payload);
  entries.push_back({std::string(root) + git_tree_entry_name(entry), git_tree_entry_filemode(entry)});
  return 0;
}

Result<std::vector<CheckoutEntry>> tree_entries(git_tree* tree) {
  std::vector<CheckoutEntry> entries;
  TRY_VOID(check(git_tree_walk(tree, GIT_TREEWALK_PRE, collect_tree_entry, &entries), "git2 list checkout tree"));
  return entries;
}

// `git_index_add_all` meets an untracked nested repository as one folder
// entry ("vendor/") that cannot be staged; such a repository is left out,
// as git leaves it out of `git add -A`.
int skip_nested_repository(const char* path, const char*, void*) {
  if (std::string_view(path).ends_with('/')) {
    logging::warn(kLogTarget, "skipping the nested repository `{}`: it is not staged", path);
    return 1;
  }
  return 0;
}

}  // namespace

std::optional<std::string> nested_repository_of(const std::filesystem::path& root, std::string_view rel) {
  std::optional<std::string> found;
  for (std::size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
    const std::string folder(rel.substr(0, slash));
    if (exists_no_follow(root / folder / ".git")) found = folder;
  }
  return found;
}

namespace {

// Stages every working-tree change into the index (which the repository
// owns): modified and deleted files, and new files that are not ignored.
Result<void> stage_into(git_index* index) {
  Pathspec all(".");
  TRY_VOID(check(git_index_update_all(index, all.get(), nullptr, nullptr), "git2 update tracked index entries"));
  TRY_VOID(check(git_index_add_all(index, all.get(), GIT_INDEX_ADD_DEFAULT, skip_nested_repository, nullptr),
                 "git2 add worktree changes to index"));
  return {};
}

// The index file libgit2 reads for the repository.
Result<std::filesystem::path> index_file_path(git_repository* repo) {
  Index index;
  TRY_VOID(check(git_repository_index(index.out(), repo), "git2 open repository index"));
  const char* path = git_index_path(index.get());
  if (path == nullptr) return fail("the repository has no index file");
  return std::filesystem::path(path);
}

}  // namespace

Result<Index> stage_all(git_repository* repo) {
  Index index;
  TRY_VOID(check(git_repository_index(index.out(), repo), "git2 open repository index"));
  TRY_VOID(stage_into(index.get()));
  TRY_VOID(check(git_index_write(index.get()), "git2 write staged index"));
  return index;
}

Result<git_oid> worktree_tree(git_repository* repo) {
  Index on_disk;
  TRY_VOID(check(git_repository_index(on_disk.out(), repo), "git2 open repository index"));
  // A copy in memory of what the user staged (intent-to-add entries and
  // files staged although ignored included); it has no file to write to.
  Index scratch;
  TRY_VOID(check(git_index_new(scratch.out()), "git2 create scratch index"));
  // The scratch index becomes this handle's index, so that staging finds the
  // working tree and reads the repository's settings (case, file modes,
  // links); the handle belongs to this operation alone.
  TRY_VOID(check(git_repository_set_index(repo, scratch.get()), "git2 use scratch index"));
  TRY_VOID(check(git_index_set_caps(scratch.get(), GIT_INDEX_CAPABILITY_FROM_OWNER), "git2 read index settings"));
  const std::size_t n = git_index_entrycount(on_disk.get());
  for (std::size_t i = 0; i < n; ++i) {
    TRY_VOID(check(git_index_add(scratch.get(), git_index_get_byindex(on_disk.get(), i)), "git2 copy index entry"));
  }
  TRY_VOID(stage_into(scratch.get()));
  git_oid tree_id;
  TRY_VOID(check(git_index_write_tree_to(&tree_id, scratch.get(), repo), "git2 write index tree"));
  return tree_id;
}

namespace {

using FilterList = Handle<git_filter_list, git_filter_list_free>;
using Config = Handle<git_config, git_config_free>;

// Whether any file of the repository may be converted between its bytes and
// its blob: core.autocrlf asks for line endings to be converted, or some
// attributes file that could ask for a conversion exists (a .gitattributes
// of the working tree or of `index`, the repository's info/attributes, the
// user's core.attributesFile or default attributes file, the system's). The
// places are libgit2's own. Asking libgit2 for the conversions of every path
// costs some 35 µs a path even where none is set; this answers for all of
// them at once.
Result<bool> conversions_possible(git_repository* repo, git_index* index) {
  Config config;
  TRY_VOID(check(git_repository_config_snapshot(config.out(), repo), "git2 read the repository's settings"));
  {
    Buf autocrlf;
    if (git_config_get_string_buf(autocrlf.get(), config.get(), "core.autocrlf") == 0) {
      const std::string value = utils::ascii_lowercase(autocrlf.view());
      if (value == "true" || value == "yes" || value == "on" || value == "1" || value == "input") return true;
    }
  }
  auto exists = [](const std::filesystem::path& p) { return !p.empty() && os::stat(p.c_str()).has_value(); };
  {
    Buf configured;
    if (git_config_get_path(configured.get(), config.get(), "core.attributesfile") == 0 &&
        exists(std::filesystem::path(std::string(configured.view())))) {
      return true;
    }
  }
  for (const auto& [level, name] :
       {std::pair{GIT_CONFIG_LEVEL_XDG, "attributes"}, std::pair{GIT_CONFIG_LEVEL_SYSTEM, "gitattributes"}}) {
    Buf search;
    if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, search.get()) != 0) return true;  // cannot tell: look
    std::string_view dirs = search.view();
    while (!dirs.empty()) {
      const std::size_t colon = dirs.find(':');
      const std::string_view dir = dirs.substr(0, colon);
      dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
      if (!dir.empty() && exists(std::filesystem::path(std::string(dir)) / name)) return true;
    }
  }
  {
    Buf info;
    if (git_repository_item_path(info.get(), repo, GIT_REPOSITORY_ITEM_INFO) == 0 &&
        exists(std::filesystem::path(std::string(info.view())) / "attributes")) {
      return true;
    }
  }
  if (const auto dir = workdir(repo); dir && exists(*dir / ".gitattributes")) return true;
  const std::size_t n = git_index_entrycount(index);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view path = git_index_get_byindex(index, i)->path;
    if (path == ".gitattributes" || path.ends_with("/.gitattributes")) return true;
  }
  return false;
}

// The tree whose blobs are the working tree's own bytes: `index` (a scratch
// index just staged from the working tree, through the conversions the
// repository asks for) with every entry whose conversions made its blob
// differ from the file's bytes given a blob of those bytes. Only paths with
// a conversion are read again; without any, the staged tree itself.
Result<git_oid> working_bytes_tree(git_repository* repo, git_index* index, const git_oid& staged) {
  const auto dir = workdir(repo);
  if (!dir || !TRY(conversions_possible(repo, index))) return staged;
  bool changed = false;
  const std::size_t n = git_index_entrycount(index);
  for (std::size_t i = 0; i < n; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    if (entry == nullptr || (entry->mode != GIT_FILEMODE_BLOB && entry->mode != GIT_FILEMODE_BLOB_EXECUTABLE)) continue;
    FilterList filters;
    TRY_VOID(
        check(git_filter_list_load(filters.out(), repo, nullptr, entry->path, GIT_FILTER_TO_ODB, GIT_FILTER_DEFAULT),
              fmt::format("git2 load the conversions of `{}`", utils::to_valid_utf8(entry->path))));
    if (!filters) continue;
    const std::filesystem::path file = *dir / entry->path;
    const auto st = os::lstat(file.c_str());
    if (!st || !S_ISREG(st->st_mode)) continue;  // what the index had is all there is
    git_oid raw;
    TRY_VOID(check(git_odb_hashfile(&raw, file.c_str(), GIT_OBJECT_BLOB),
                   fmt::format("git2 hash `{}`", utils::to_valid_utf8(entry->path))));
    if (git_oid_equal(&raw, &entry->id) != 0) continue;
    auto bytes = utils::read_file(file);
    if (!bytes) return fail(std::move(bytes.error()).add_context(fmt::format("read `{}`", file.string())));
    git_index_entry own = *entry;
    TRY_VOID(check(git_blob_create_from_buffer(&own.id, repo, bytes->data(), bytes->size()),
                   fmt::format("git2 store the bytes of `{}`", utils::to_valid_utf8(entry->path))));
    TRY_VOID(check(git_index_add(index, &own), "git2 copy index entry"));
    changed = true;
  }
  if (!changed) return staged;
  git_oid tree_id;
  TRY_VOID(check(git_index_write_tree_to(&tree_id, index, repo), "git2 write index tree"));
  return tree_id;
}

}  // namespace

Result<IndexFile> read_index_file(const std::filesystem::path& repo_path) {
  Repository repo = TRY(discover(repo_path));
  const std::filesystem::path path = TRY(index_file_path(repo.get()));
  auto bytes = utils::read_file_if_exists(path);
  if (!bytes) return fail(std::move(bytes.error()).add_context(fmt::format("read the index `{}`", path.string())));
  return IndexFile{std::move(*bytes)};
}

Result<void> write_index_file(const std::filesystem::path& repo_path, const IndexFile& file) {
  Repository repo = TRY(discover(repo_path));
  const std::filesystem::path path = TRY(index_file_path(repo.get()));
  const std::filesystem::path lock = path.string() + ".lock";
  const auto mode = static_cast<mode_t>(utils::existing_mode(path, 0644));
  // The lock file git takes for every index write: while another process
  // holds it, the index is left to that process.
  auto fd = os::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!fd) {
    if (fd.error().code == EEXIST) return fail("the index is locked by another process (`{}` exists)", lock.string());
    return fail(os_failure(fmt::format("lock the index `{}`", path.string()), fd.error().code));
  }
  auto unlock = [&] { (void)os::unlink(lock.c_str()); };  // a lock left behind is git's to report
  if (!file.bytes) {
    fd->reset();
    const auto removed = os::unlink(path.c_str());
    unlock();
    if (!removed && removed.error().code != ENOENT)
      return fail(os_failure(fmt::format("remove the index `{}`", path.string()), removed.error().code));
    return {};
  }
  if (auto written = os::write_all(fd->get(), *file.bytes); !written) {
    fd->reset();
    unlock();
    return fail(Error(written.error()).add_context(fmt::format("write the index `{}`", lock.string())));
  }
  auto closed = fd->close();
  const auto placed = closed ? os::rename(lock.c_str(), path.c_str()) : closed;
  if (!placed) {
    unlock();
    return fail(os_failure(fmt::format("put the index `{}` in place", path.string()), placed.error().code));
  }
  return {};
}

Result<CommitInfo> commit_all(const std::filesystem::path& repo_path, const std::string& message) {
  Repository repo = TRY(discover(repo_path));
  Index index = TRY(stage_all(repo.get()));
  git_oid tree_id;
  TRY_VOID(check(git_index_write_tree(&tree_id, index.get()), "git2 write commit tree"));
  const std::optional<Commit> parent = parent_commit(repo.get());
  if (parent) {
    if (git_oid_equal(git_commit_tree_id(parent->get()), &tree_id) != 0) return nothing_to_commit();
  } else if (git_index_entrycount(index.get()) == 0) {
    return nothing_to_commit();
  }
  CommitInfo info = TRY(write_commit(repo.get(), tree_id, parent, message));
  logging::debug(kLogTarget, "committed {}", info.hash);
  return info;
}

Result<CommitInfo> commit_file(const std::filesystem::path& repo_path, const std::string& file,
                               const std::string& message) {
  Repository repo = TRY(discover(repo_path));
  const std::string rel = TRY(contained_path(repo.get(), file));
  const std::optional<Commit> parent = parent_commit(repo.get());

  Index index;
  TRY_VOID(check(git_repository_index(index.out(), repo.get()), "git2 open repository index"));
  if (parent) {
    Tree head_tree;
    TRY_VOID(check(git_commit_tree(head_tree.out(), parent->get()), "git2 read HEAD tree"));
    TRY_VOID(check(git_index_read_tree(index.get(), head_tree.get()), "git2 reset index to HEAD"));
  } else {
    TRY_VOID(check(git_index_clear(index.get()), "git2 clear index"));
  }

  const auto dir = workdir(repo.get());
  if (!dir) return fail("commit_file in a bare repository");
  // As git add does: a file HEAD does not track is refused when it is
  // ignored or belongs to a nested repository.
  if (git_index_get_bypath(index.get(), rel.c_str(), 0) == nullptr && exists_no_follow(*dir / rel)) {
    if (auto nested = nested_repository_of(*dir, rel)) {
      return fail("cannot commit `{}`: it lies inside the nested repository `{}`", file, *nested);
    }
    int ignored = 0;
    TRY_VOID(check(git_ignore_path_is_ignored(&ignored, repo.get(), rel.c_str()),
                   fmt::format("git2 read the ignore rules for `{}`", file)));
    if (ignored != 0) return fail("cannot commit `{}`: it is ignored", file);
  }
  // A symbolic link is a file of its own: it is staged even when it dangles.
  if (exists_no_follow(*dir / rel)) {
    TRY_VOID(check(git_index_add_bypath(index.get(), rel.c_str()), fmt::format("git2 stage `{}`", file)));
  } else {
    TRY_VOID(
        check(git_index_remove_bypath(index.get(), rel.c_str()), fmt::format("git2 stage deletion of `{}`", file)));
  }
  TRY_VOID(check(git_index_write(index.get()), "git2 write staged index"));
  git_oid tree_id;
  TRY_VOID(check(git_index_write_tree(&tree_id, index.get()), "git2 write commit tree"));
  if (parent && git_oid_equal(git_commit_tree_id(parent->get()), &tree_id) != 0) return nothing_to_commit();
  CommitInfo info = TRY(write_commit(repo.get(), tree_id, parent, message));
  logging::debug(kLogTarget, "committed {} as {}", rel, info.hash);
  return info;
}

Result<void> tag_commit(const std::filesystem::path& repo_path, const std::string& name, const std::string& target,
                        bool force) {
  Repository repo = TRY(discover(repo_path));
  Object obj;
  TRY_VOID(check(git_revparse_single(obj.out(), repo.get(), target.c_str()),
                 fmt::format("failed to resolve tag target `{}`", target)));
  git_oid tag_id;
  TRY_VOID(check(git_tag_create_lightweight(&tag_id, repo.get(), name.c_str(), obj.get(), force ? 1 : 0),
                 fmt::format("failed to create tag `{}`", name)));
  return {};
}

Result<void> intent_add_untracked(const std::filesystem::path& repo_path, const KeptOut& kept_out) {
  Repository repo = TRY(discover(repo_path));
  StatusList status = TRY(untracked_status(repo.get()));
  std::vector<std::string> paths = new_in_workdir_paths(status.get());
  if (kept_out) {
    std::vector<std::string> allowed;
    allowed.reserve(paths.size());
    for (std::string& path : paths) {
      if (TRY(kept_out(path))) {
        logging::debug(kLogTarget, "not marking kept-out path `{}` as intent-to-add", utils::to_valid_utf8(path));
        continue;
      }
      allowed.push_back(std::move(path));
    }
    paths = std::move(allowed);
  }
  if (paths.empty()) return {};

  Index index;
  TRY_VOID(check(git_repository_index(index.out(), repo.get()), "git2 open repository index"));
  git_oid empty_blob;
  TRY_VOID(check(git_blob_create_from_buffer(&empty_blob, repo.get(), "", 0), "git2 create empty blob"));
  const auto dir = workdir(repo.get());
  if (!dir) return fail("cannot intent-add files in a bare repository");

  std::size_t added = 0;
  for (const std::string& path : paths) {
    const auto st = os::lstat((*dir / path).c_str());
    if (!st) return fail(os_failure(fmt::format("inspect intent-to-add path `{}`", path), st.error().code));
    if (!utils::is_valid_utf8(path)) return fail("intent-to-add path is not UTF-8: `{}`", utils::to_valid_utf8(path));
    if (S_ISDIR(st->st_mode)) {
      // Status reports a nested repository as one directory entry ("sub/").
      // A file entry by that name would corrupt the index for every later
      // operation, so it is left untracked.
      logging::debug(kLogTarget, "not marking nested repository `{}` as intent-to-add", path);
      continue;
    }
    git_index_entry entry{};
    entry.id = empty_blob;
    if (S_ISLNK(st->st_mode)) {
      entry.mode = GIT_FILEMODE_LINK;
    } else if ((st->st_mode & 0111) != 0) {
      entry.mode = GIT_FILEMODE_BLOB_EXECUTABLE;
    } else {
      entry.mode = GIT_FILEMODE_BLOB;
    }
    entry.flags = GIT_INDEX_ENTRY_EXTENDED;
    entry.flags_extended = GIT_INDEX_ENTRY_INTENT_TO_ADD;
    entry.path = path.c_str();
    TRY_VOID(check(git_index_add(index.get(), &entry), fmt::format("git2 add intent-to-add entry for `{}`", path)));
    ++added;
  }
  if (added == 0) return {};
  TRY_VOID(check(git_index_write(index.get()), "git2 write intent-to-add index"));
  logging::debug(kLogTarget, "marked {} untracked file(s) as intent-to-add", added);
  return {};
}

Result<void> restore_all(const std::filesystem::path& repo_path) {
  Repository repo = TRY(discover(repo_path));
  const std::vector<std::string> ignored = TRY(ignored_paths(repo.get()));
  Object head;
  TRY_VOID(check(git_revparse_single(head.out(), repo.get(), "HEAD"), "git2 resolve HEAD for restore"));
  if (const auto dir = workdir(repo.get())) {
    Tree tree = TRY(peel_to_tree(head.get()));
    const auto entries = TRY(tree_entries(tree.get()));
    TRY_VOID(remove_links_in_the_way(*dir, entries));
  }
  const git_checkout_options opts = forced_checkout();
  TRY_VOID(check(git_reset(repo.get(), head.get(), GIT_RESET_HARD, &opts), "git2 hard reset repository to HEAD"));
  return remove_untracked(repo.get(), ignored);
}

Result<void> restore_file(const std::filesystem::path& repo_path, const std::string& file) {
  Repository repo = TRY(discover(repo_path));
  const std::string rel = TRY(contained_path(repo.get(), file));
  const auto dir = workdir(repo.get());

  std::optional<std::uint32_t> head_mode;
  if (auto commit = head_commit(repo.get())) {
    Tree tree;
    TreeEntry entry;
    if (git_commit_tree(tree.out(), commit->get()) == 0 &&
        git_tree_entry_bypath(entry.out(), tree.get(), rel.c_str()) == 0) {
      head_mode = git_tree_entry_filemode(entry.get());
    }
  }
  if (head_mode == GIT_FILEMODE_TREE) return fail("cannot discard `{}`: it is a folder", file);
  if (head_mode) {
    Object head;
    TRY_VOID(check(git_revparse_single(head.out(), repo.get(), "HEAD"), "git2 resolve HEAD for restore_file"));
    if (dir) TRY_VOID(remove_links_in_the_way(*dir, {{rel, *head_mode}}));
    git_checkout_options opts = forced_checkout();
    // Exactly this path (no glob matching), and the index updated with it.
    opts.checkout_strategy |= GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
    Pathspec only(rel);
    opts.paths = *only.get();
    TRY_VOID(check(git_checkout_tree(repo.get(), head.get(), &opts), fmt::format("git2 restore `{}` from HEAD", file)));
    return {};
  }

  // Not in HEAD: discarding it means deleting it, which is done only for a
  // file that the status lists as new.
  if (!dir) return fail("restore_file in a bare repository");
  const auto full = *dir / rel;
  if (const auto st = os::lstat(full.c_str())) {
    if (S_ISDIR(st->st_mode)) return fail("cannot discard `{}`: it is a folder", file);
    if (auto nested = nested_repository_of(*dir, rel)) {
      return fail("cannot discard `{}`: it lies inside the nested repository `{}`", file, *nested);
    }
    unsigned int flags = 0;
    TRY_VOID(
        check(git_status_file(&flags, repo.get(), rel.c_str()), fmt::format("git2 read the status of `{}`", file)));
    if ((flags & GIT_STATUS_IGNORED) != 0) return fail("cannot discard `{}`: it is ignored", file);
    if ((flags & (GIT_STATUS_WT_NEW | GIT_STATUS_INDEX_NEW)) == 0) {
      return fail("cannot discard `{}`: it is not a changed file", file);
    }
    if (auto removed = os::unlink(full.c_str()); !removed)
      return fail(os_failure(fmt::format("remove untracked `{}`", full.string()), removed.error().code));
  }
  Index index;
  TRY_VOID(check(git_repository_index(index.out(), repo.get()), "git2 open repository index"));
  if (git_index_get_bypath(index.get(), rel.c_str(), 0) != nullptr) {
    // Unstaging a staged or intent-to-add new file; the file itself is gone
    // already, so a failure here is not worth failing the discard over.
    if (git_index_remove(index.get(), rel.c_str(), 0) == 0) (void)git_index_write(index.get());
  }
  return {};
}

Result<void> remove_untracked(git_repository* repo, const std::vector<std::string>& kept) {
  const auto dir = workdir(repo);
  if (!dir) return fail("cannot remove untracked files from a bare repository");
  StatusList status = TRY(untracked_status(repo));

  std::set<std::string> parents;
  for (const std::string& path : new_in_workdir_paths(status.get())) {
    if (covered_by(kept, path)) continue;
    const auto full = *dir / path;
    const auto st = os::lstat(full.c_str());
    if (!st) return fail(os_failure(fmt::format("inspect untracked path `{}`", full.string()), st.error().code));
    if (S_ISDIR(st->st_mode)) {
      // Status lists an untracked nested repository as one folder entry
      // ("vendor/"). Its files are its own repository's, never this one's
      // to delete: it stays, and so do the folders above it.
      if (exists_no_follow(full / ".git")) {
        logging::debug(kLogTarget, "leaving the nested repository `{}` as it is", utils::to_valid_utf8(path));
        continue;
      }
      if (auto removed = os::rmdir(full.c_str()); !removed) {
        return fail(os_failure(fmt::format("remove empty untracked dir `{}`", full.string()), removed.error().code));
      }
    } else if (auto removed = os::unlink(full.c_str()); !removed) {
      return fail(os_failure(fmt::format("remove untracked file `{}`", full.string()), removed.error().code));
    }
    std::string_view rel = path;
    while (rel.ends_with('/')) rel.remove_suffix(1);
    for (std::size_t slash = rel.rfind('/'); slash != std::string_view::npos && slash > 0; slash = rel.rfind('/')) {
      rel = rel.substr(0, slash);
      parents.emplace(rel);
    }
  }

  std::vector<std::string> ordered(parents.begin(), parents.end());
  auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
  std::stable_sort(ordered.begin(), ordered.end(),
                   [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  for (const std::string& rel : ordered) {
    // Only directories left empty go; one still holding anything (an
    // ignored file, say) stays.
    (void)os::rmdir((*dir / rel).c_str());
  }
  return {};
}

std::string backup_branch_name(std::optional<std::int64_t> evolution_id, std::int64_t changeset_id) {
  return fmt::format("{}evolution{}-changeset{}", kBackupBranchPrefix, evolution_id.value_or(0), changeset_id);
}

namespace {

bool reference_exists(git_repository* repo, const std::string& name) {
  Reference ref;
  return git_reference_lookup(ref.out(), repo, name.c_str()) == 0;
}

// Whether the branch is the backup of a run that never ended. A mark whose
// branch is gone (the user deleted it) marks nothing any more and goes.
Result<bool> is_kept(git_repository* repo, const std::string& branch) {
  const std::string mark = std::string(kUnfinishedRunRefs) + branch;
  Reference marked;
  if (git_reference_lookup(marked.out(), repo, mark.c_str()) != 0) return false;
  if (reference_exists(repo, "refs/heads/" + branch)) return true;
  TRY_VOID(check(git_reference_delete(marked.get()), fmt::format("git2 remove the mark `{}`", mark)));
  return false;
}

}  // namespace

Result<std::optional<Backup>> create_evolution_backup(const std::filesystem::path& repo_path,
                                                      std::optional<std::int64_t> evolution_id,
                                                      std::int64_t changeset_id) {
  if (!query::has_head_commit(repo_path)) return std::optional<Backup>{};
  const std::string ordinary = backup_branch_name(evolution_id, changeset_id);
  Repository repo = TRY(discover(repo_path));
  std::vector<std::string> kept;
  std::string branch = ordinary;
  for (int next = 2;; ++next) {
    if (!TRY(is_kept(repo.get(), branch))) break;
    kept.push_back(branch);
    branch = fmt::format("{}-{}", ordinary, next);
  }
  const git_oid tree_id = TRY(worktree_tree(repo.get()));
  git_oid restore_tree;
  {
    Index scratch;  // the handle's index is the one worktree_tree staged
    TRY_VOID(check(git_repository_index(scratch.out(), repo.get()), "git2 open repository index"));
    restore_tree = TRY(working_bytes_tree(repo.get(), scratch.get(), tree_id));
  }
  Tree tree;
  TRY_VOID(check(git_tree_lookup(tree.out(), repo.get(), &tree_id), "git2 find written tree"));
  Object head;
  TRY_VOID(check(git_revparse_single(head.out(), repo.get(), "HEAD"), "git2 resolve HEAD"));
  git_object* peeled = nullptr;
  TRY_VOID(check(git_object_peel(&peeled, head.get(), GIT_OBJECT_COMMIT), "git2 peel HEAD to commit"));
  const Commit parent(reinterpret_cast<git_commit*>(peeled));
  Signature sig = TRY(signature());
  const std::string message = "ravlin backup: " + branch;
  const git_commit* parents[1] = {parent.get()};
  git_oid snapshot;
  TRY_VOID(check(git_commit_create(&snapshot, repo.get(), nullptr, sig.get(), sig.get(), nullptr, message.c_str(),
                                   tree.get(), 1, parents),
                 "git2 create backup commit"));
  Reference ref;
  TRY_VOID(check(git_reference_create(ref.out(), repo.get(), ("refs/heads/" + branch).c_str(), &snapshot,
                                      /*force=*/1, "create ravlin backup branch"),
                 "git2 update backup branch ref"));
  logging::info(kLogTarget, "backup snapshot {} on {}", oid_hex(&snapshot), branch);
  return std::optional<Backup>(Backup{branch, oid_hex(&restore_tree), std::move(kept)});
}

Result<void> mark_run_unfinished(const std::filesystem::path& repo_path, const Backup& backup) {
  Repository repo = TRY(discover(repo_path));
  Object snapshot;
  TRY_VOID(check(git_revparse_single(snapshot.out(), repo.get(), ("refs/heads/" + backup.branch).c_str()),
                 fmt::format("git2 resolve the backup branch `{}`", backup.branch)));
  const std::string mark = std::string(kUnfinishedRunRefs) + backup.branch;
  Reference ref;
  TRY_VOID(check(git_reference_create(ref.out(), repo.get(), mark.c_str(), git_object_id(snapshot.get()), /*force=*/1,
                                      "ravlin run under way"),
                 fmt::format("git2 mark the run of `{}` as under way", backup.branch)));
  return {};
}

Result<void> mark_run_ended(const std::filesystem::path& repo_path, const std::string& branch) {
  Repository repo = TRY(discover(repo_path));
  const std::string mark = std::string(kUnfinishedRunRefs) + branch;
  Reference ref;
  if (git_reference_lookup(ref.out(), repo.get(), mark.c_str()) != 0) return {};
  TRY_VOID(check(git_reference_delete(ref.get()), fmt::format("git2 remove the mark `{}`", mark)));
  return {};
}

std::string kept_backups_text(const Backup& backup) {
  if (backup.kept.size() == 1) {
    return fmt::format(
        "The branch {} holds the repository as it was before an interrupted run; it is kept, and this run's backup "
        "is on the branch {}.",
        backup.kept.front(), backup.branch);
  }
  return fmt::format(
      "The branches {} hold the repository as it was before interrupted runs; they are kept, and this run's backup "
      "is on the branch {}.",
      fmt::join(backup.kept, ", "), backup.branch);
}

namespace {

// Replaces the index with a tree, writes it, checks it out forcibly (ignored
// files untouched) and removes files the tree does not know.
Result<void> checkout_tree_into_workdir(git_repository* repo, git_tree* tree, std::string_view replace_ctx,
                                        std::string_view write_ctx, std::string_view checkout_ctx,
                                        bool as_stored = false) {
  // What is ignored now stays, even when the tree checked out drops the
  // rule that ignores it.
  const std::vector<std::string> ignored = TRY(ignored_paths(repo));
  Index index;
  TRY_VOID(check(git_repository_index(index.out(), repo), "git2 open repository index"));
  TRY_VOID(check(git_index_read_tree(index.get(), tree), std::string(replace_ctx)));
  TRY_VOID(check(git_index_write(index.get()), std::string(write_ctx)));
  if (const auto dir = workdir(repo)) TRY_VOID(remove_links_in_the_way(*dir, index_entries(index.get())));
  git_checkout_options opts = forced_checkout();
  // A tree of the working tree's own bytes is written as stored: no line
  // endings converted, whatever the attributes or core.autocrlf say.
  if (as_stored) opts.disable_filters = 1;
  TRY_VOID(check(git_checkout_index(repo, index.get(), &opts), std::string(checkout_ctx)));
  return remove_untracked(repo, ignored);
}

}  // namespace

Result<void> restore_from_branch_ref(const std::filesystem::path& repo_path, const std::string& revision) {
  Repository repo = TRY(discover(repo_path));
  Object obj;
  TRY_VOID(check(git_revparse_single(obj.out(), repo.get(), revision.c_str()),
                 fmt::format("git2 resolve restore ref `{}`", revision)));
  git_object* peeled = nullptr;
  TRY_VOID(check(git_object_peel(&peeled, obj.get(), GIT_OBJECT_TREE),
                 fmt::format("git2 peel restore ref `{}` to tree", revision)));
  const Tree tree(reinterpret_cast<git_tree*>(peeled));
  TRY_VOID(checkout_tree_into_workdir(repo.get(), tree.get(), "git2 replace index with restore ref tree",
                                      "git2 write restore ref index", "git2 checkout restore ref index"));
  logging::info(kLogTarget, "restored working tree from {}", revision);
  return {};
}

Result<void> restore_from_backup(const std::filesystem::path& repo_path, const Backup& backup) {
  Repository repo = TRY(discover(repo_path));
  git_oid id;
  Tree tree;
  if (git_oid_fromstr(&id, backup.restore_tree.c_str()) != 0 || backup.restore_tree.size() != GIT_OID_HEXSZ) {
    return fail("the backup on {} names no tree (`{}`)", backup.branch, backup.restore_tree);
  }
  TRY_VOID(check(git_tree_lookup(tree.out(), repo.get(), &id),
                 fmt::format("git2 find the tree of the backup on {}", backup.branch)));
  TRY_VOID(checkout_tree_into_workdir(repo.get(), tree.get(), "git2 replace index with restore ref tree",
                                      "git2 write restore ref index", "git2 checkout restore ref index",
                                      /*as_stored=*/true));
  logging::info(kLogTarget, "restored working tree from the backup on {}", backup.branch);
  return {};
}

std::string not_restored_text(std::string_view problem, std::string_view backup_branch, std::string_view step) {
  return fmt::format(
      "The repository could not be restored ({}); its files as they were before the {} are on the branch {}.", problem,
      step, backup_branch);
}

Result<void> checkout_files_at_commit(const std::filesystem::path& repo_path, const std::string& revision) {
  Repository repo = TRY(discover(repo_path));
  Object obj;
  TRY_VOID(check(git_revparse_single(obj.out(), repo.get(), revision.c_str()),
                 fmt::format("git2 resolve restore target `{}`", revision)));
  git_object* peeled = nullptr;
  TRY_VOID(check(git_object_peel(&peeled, obj.get(), GIT_OBJECT_COMMIT),
                 fmt::format("git2 peel restore target `{}` to commit", revision)));
  const Commit commit(reinterpret_cast<git_commit*>(peeled));
  Tree tree;
  TRY_VOID(check(git_commit_tree(tree.out(), commit.get()), "git2 read restore target tree"));
  TRY_VOID(checkout_tree_into_workdir(repo.get(), tree.get(), "git2 replace index with restore target tree",
                                      "git2 write restore target index", "git2 checkout restore target index"));
  logging::info(kLogTarget, "checked out the files of {}", revision);
  return {};
}

}  // namespace ravlin::git::exec
