#include "git/libgit2.hpp"

#include <mutex>

#include "utils/text.hpp"

namespace ravlin::git {

void ensure_libgit2() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

Error last_error(int code) {
  const git_error* err = git_error_last();
  if (err != nullptr && err->message != nullptr && err->message[0] != '\0') {
    return Error(utils::to_valid_utf8(err->message));
  }
  return Error::format("libgit2 error {}", code);
}

Result<void> check(int code, std::string context) {
  if (code < 0) return fail(last_error(code).add_context(std::move(context)));
  return {};
}

Error os_failure(std::string context, int err) { return Error(os_error_text(err)).add_context(std::move(context)); }

std::string oid_hex(const git_oid* oid) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, oid);
  return std::string(buf);
}

std::string Oid::hex() const { return oid_hex(&raw_); }

Result<Repository> discover(const std::filesystem::path& path) {
  ensure_libgit2();
  Buf found;
  TRY_VOID(check(git_repository_discover(found.get(), path.c_str(), /*across_fs=*/1, nullptr)));
  Repository repo;
  TRY_VOID(check(git_repository_open(repo.out(), std::string(found.view()).c_str())));
  return repo;
}

std::optional<std::filesystem::path> workdir(git_repository* repo) {
  const char* dir = git_repository_workdir(repo);
  if (dir == nullptr) return std::nullopt;
  return std::filesystem::path(dir);
}

Result<Object> revparse_single(git_repository* repo, const std::string& revision) {
  Object obj;
  TRY_VOID(check(git_revparse_single(obj.out(), repo, revision.c_str())));
  return obj;
}

Result<Commit> peel_to_commit(git_object* obj) {
  git_object* peeled = nullptr;
  TRY_VOID(check(git_object_peel(&peeled, obj, GIT_OBJECT_COMMIT)));
  return Commit(reinterpret_cast<git_commit*>(peeled));
}

Result<Tree> peel_to_tree(git_object* obj) {
  git_object* peeled = nullptr;
  TRY_VOID(check(git_object_peel(&peeled, obj, GIT_OBJECT_TREE)));
  return Tree(reinterpret_cast<git_tree*>(peeled));
}

Result<Commit> head_commit(git_repository* repo) {
  Reference head;
  TRY_VOID(check(git_repository_head(head.out(), repo)));
  git_object* peeled = nullptr;
  TRY_VOID(check(git_reference_peel(&peeled, head.get(), GIT_OBJECT_COMMIT)));
  return Commit(reinterpret_cast<git_commit*>(peeled));
}

Result<Index> repository_index(git_repository* repo) {
  Index index;
  TRY_VOID(check(git_repository_index(index.out(), repo)));
  return index;
}

std::string path_text(const char* path) {
  if (path == nullptr) return {};
  return utils::to_valid_utf8(path);
}

}  // namespace ravlin::git
