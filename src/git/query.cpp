#include "git/query.hpp"

#include "git/diff_options.hpp"
#include "git/init.hpp"
#include "utils/text.hpp"

namespace ravlin::git::query {

namespace {

Result<Commit> resolve_commit(git_repository* repo, const std::string& revision) {
  Object obj = TRY(revparse_single(repo, revision));
  return peel_to_commit(obj.get());
}

}  // namespace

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
  Revwalk walk;
  TRY_VOID(check(git_revwalk_new(walk.out(), repo.get())));
  TRY_VOID(check(git_revwalk_sorting(walk.get(), GIT_SORT_TIME)));
  TRY_VOID(check(git_revwalk_push(walk.get(), git_commit_id(start.get()))));
  std::size_t count = 0;
  git_oid oid;
  int rc;
  while ((rc = git_revwalk_next(&oid, walk.get())) == 0) ++count;
  if (rc != GIT_ITEROVER) return fail(last_error(rc));
  return count;
}

std::vector<std::string> read_tags(const std::filesystem::path& repo_path, const std::string& commit_id) {
  std::vector<std::string> names;
  auto repo = discover(repo_path);
  if (!repo) return names;
  git_oid oid;
  if (git_oid_fromstrn(&oid, commit_id.data(), commit_id.size()) < 0) return names;
  Object target;
  if (git_object_lookup(target.out(), repo->get(), &oid, GIT_OBJECT_ANY) < 0) return names;
  const git_oid* target_id = git_object_id(target.get());

  ReferenceIterator iter;
  if (git_reference_iterator_new(iter.out(), repo->get()) < 0) return names;
  for (;;) {
    Reference ref;
    const int rc = git_reference_next(ref.out(), iter.get());
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) continue;  // an unreadable reference is skipped
    const char* name = git_reference_name(ref.get());
    if (name == nullptr || !std::string_view(name).starts_with("refs/tags/")) continue;
    Object peeled;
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
  if (git_reference_lookup(ref.out(), repo->get(), ("refs/heads/" + branch).c_str()) < 0) return std::nullopt;
  Object peeled;
  if (git_reference_peel(peeled.out(), ref.get(), GIT_OBJECT_COMMIT) < 0) return std::nullopt;
  const git_oid* parent = git_commit_parent_id(reinterpret_cast<git_commit*>(peeled.get()), 0);
  if (parent == nullptr) return std::nullopt;
  return oid_hex(parent);
}

}  // namespace ravlin::git::query
