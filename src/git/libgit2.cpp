#include "git/libgit2.hpp"

#include <git2/sys/repository.h>

#include <algorithm>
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

namespace {
std::vector<Diff> one_part(Diff whole) {
  std::vector<Diff> parts;
  parts.push_back(std::move(whole));
  return parts;
}
}  // namespace

DiffParts::DiffParts(Diff whole) : DiffParts(one_part(std::move(whole))) {}

DiffParts::DiffParts(std::vector<Diff> parts) : parts_(std::move(parts)) {
  starts_.reserve(parts_.size() + 1);
  for (const Diff& part : parts_) starts_.push_back(starts_.back() + git_diff_num_deltas(part.get()));
}

std::pair<git_diff*, std::size_t> DiffParts::locate(std::size_t i) const {
  // starts_ is [0, end of part 0, end of part 1, ...]: the part is the last
  // one starting at or before `i`.
  const auto after = std::upper_bound(starts_.begin(), starts_.end() - 1, i);
  const auto part = static_cast<std::size_t>(after - starts_.begin()) - 1;
  return {parts_[part].get(), i - starts_[part]};
}

const git_diff_delta* DiffParts::delta(std::size_t i) const {
  const auto [diff, index] = locate(i);
  return git_diff_get_delta(diff, index);
}

RepositoryPerThread::RepositoryPerThread(git_repository* repo, unsigned threads, git_index* index)
    : repo_(repo),
      location_(workdir(repo).value_or(std::filesystem::path(git_repository_path(repo))).string()),
      attributes_only_(index != nullptr),
      own_(threads) {
  if (index == nullptr || threads < 2) return;
  const std::size_t n = git_index_entrycount(index);
  for (std::size_t i = 0; i < n; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    const std::string_view path(entry->path);
    if (path == ".gitattributes" || path.ends_with("/.gitattributes")) attribute_files_.push_back(*entry);
  }
}

Result<git_repository*> RepositoryPerThread::get(unsigned thread) {
  if (thread == 0) return repo_;
  Repository& own = own_.at(thread);
  if (own) return own.get();
  Repository opened;
  TRY_VOID(check(git_repository_open_ext(opened.out(), location_.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr)));
  // libgit2 keeps one reader per pack file in the process, found by the
  // pack's path, and every object read from it takes that reader's locks:
  // threads reading many objects at once wait on each other more than they
  // read. The same object folder named differently for each thread ("./"
  // once per thread number) gives each thread a reader, and its cache of
  // delta bases, of its own.
  Buf objects;
  TRY_VOID(check(git_repository_item_path(objects.get(), opened.get(), GIT_REPOSITORY_ITEM_OBJECTS)));
  std::string folder(objects.view());
  if (!folder.ends_with('/')) folder.push_back('/');
  for (unsigned k = 0; k < thread; ++k) folder.append("./");
  Odb odb;
  TRY_VOID(check(git_odb_open(odb.out(), folder.c_str())));
  TRY_VOID(check(git_repository_set_odb(opened.get(), odb.get())));
  if (attributes_only_) {
    Index attributes;
    TRY_VOID(check(git_index_new(attributes.out())));
    for (const git_index_entry& entry : attribute_files_) TRY_VOID(check(git_index_add(attributes.get(), &entry)));
    TRY_VOID(check(git_repository_set_index(opened.get(), attributes.get())));
  }
  own = std::move(opened);
  return own.get();
}

namespace {

// Whether the name holds `git describe` output ("<tag>-<count>-g<hex>"),
// anywhere in it, as libgit2's revision parser tests for.
bool holds_described_form(std::string_view name) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto is_hex = [&](char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (std::size_t at = name.find("-g"); at != std::string_view::npos; at = name.find("-g", at + 1)) {
    if (at + 2 >= name.size() || !is_hex(name[at + 2])) continue;
    std::size_t digits = at;
    while (digits > 0 && is_digit(name[digits - 1])) --digits;
    if (digits < at && digits >= 2 && name[digits - 1] == '-') return true;
  }
  return false;
}

}  // namespace

Result<Object> revparse_single(git_repository* repo, const std::string& revision) {
  // libgit2 takes a name holding "-g" that is no reference for `git describe`
  // output, and loses the memory of that test (some 20 KB) when it is not of
  // that form. Such a name names nothing: answered here as libgit2 would.
  std::string_view name(revision);
  name = name.substr(0, std::min(name.find_first_of("^~:"), name.find("@{")));
  if (name.find("-g") != std::string_view::npos && !holds_described_form(name)) {
    Reference ref;
    const int rc = git_reference_dwim(ref.out(), repo, std::string(name).c_str());
    if (rc == GIT_ENOTFOUND) return fail("revspec '{}' not found", name);
    TRY_VOID(check(rc));
  }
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
