#pragma once
// Owning wrappers for the libgit2 objects this module uses. Every handle
// frees its object when it goes out of scope, so an operation that returns
// early on an error never leaks what it opened. libgit2 is initialised once,
// on the first repository opened, and stays initialised for the process.

#include <git2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.hpp"

namespace ravlin::git {

// Initialises libgit2 once per process (safe from any thread).
void ensure_libgit2();

// The error that libgit2 reported for the last failed call on this thread,
// carrying libgit2's own message.
Error last_error(int code);

// Fails with libgit2's error when a call returned a negative code.
inline Result<void> check(int code) {
  if (code < 0) return fail(last_error(code));
  return {};
}

// As `check`, with a context sentence on top of libgit2's error.
Result<void> check(int code, std::string context);

// An operating-system failure under a context sentence: the context is the
// top-level message, the system's error text its cause.
Error os_failure(std::string context, int err);

// A libgit2 object owned by this handle.
template <typename T, void (*Free)(T*)>
class Handle {
 public:
  Handle() = default;
  explicit Handle(T* ptr) : ptr_(ptr) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  T* get() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  // For libgit2's out-parameters: drops what is held and hands out the slot.
  T** out() {
    reset();
    return &ptr_;
  }
  void reset() {
    if (ptr_ != nullptr) Free(ptr_);
    ptr_ = nullptr;
  }
  // Gives up ownership (for an out-parameter that libgit2 takes over).
  T* release() { return std::exchange(ptr_, nullptr); }

 private:
  T* ptr_ = nullptr;
};

using Repository = Handle<git_repository, git_repository_free>;
using Index = Handle<git_index, git_index_free>;
using Object = Handle<git_object, git_object_free>;
using Commit = Handle<git_commit, git_commit_free>;
using Tree = Handle<git_tree, git_tree_free>;
using TreeEntry = Handle<git_tree_entry, git_tree_entry_free>;
using Blob = Handle<git_blob, git_blob_free>;
using Odb = Handle<git_odb, git_odb_free>;
using Reference = Handle<git_reference, git_reference_free>;
using ReferenceIterator = Handle<git_reference_iterator, git_reference_iterator_free>;
using Revwalk = Handle<git_revwalk, git_revwalk_free>;
using Diff = Handle<git_diff, git_diff_free>;
using DiffStats = Handle<git_diff_stats, git_diff_stats_free>;
using Signature = Handle<git_signature, git_signature_free>;
using StatusList = Handle<git_status_list, git_status_list_free>;

// One diff held as consecutive diffs of disjoint paths, their deltas read in
// order as one list (a diff made in parts on several threads need not be
// merged into one: libgit2's merge copies every delta). A whole diff is one
// part.
class DiffParts {
 public:
  explicit DiffParts(Diff whole);
  // The parts' deltas, one after the other, must be in the order of one diff,
  // and the repository each part was made with open while it is read.
  explicit DiffParts(std::vector<Diff> parts);

  std::size_t num_deltas() const { return starts_.back(); }
  const git_diff_delta* delta(std::size_t i) const;
  // The part holding delta `i` and the delta's index in it.
  std::pair<git_diff*, std::size_t> locate(std::size_t i) const;

 private:
  std::vector<Diff> parts_;
  std::vector<std::size_t> starts_{0};  // where each part's deltas start, then their total
};

// A libgit2 buffer that disposes of its memory.
class Buf {
 public:
  Buf() = default;
  ~Buf() { git_buf_dispose(&buf_); }
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  git_buf* get() { return &buf_; }
  std::string_view view() const { return buf_.ptr != nullptr ? std::string_view(buf_.ptr, buf_.size) : ""; }

 private:
  git_buf buf_ = GIT_BUF_INIT;
};

// A commit or object id.
class Oid {
 public:
  Oid() = default;
  explicit Oid(const git_oid& raw) : raw_(raw) {}
  const git_oid* get() const { return &raw_; }
  // 40 lowercase hexadecimal digits.
  std::string hex() const;
  bool operator==(const Oid& other) const { return git_oid_equal(&raw_, &other.raw_) != 0; }

 private:
  git_oid raw_{};
};

std::string oid_hex(const git_oid* oid);

// Opens the repository that contains `path`, searching upward from it
// (across file systems, as `git` does).
Result<Repository> discover(const std::filesystem::path& path);

// The working directory of an open repository; nothing for a bare one.
std::optional<std::filesystem::path> workdir(git_repository* repo);

// Resolves a revision text ("HEAD", a branch or tag name, a full reference
// name, a full or abbreviated id) to the object it names.
Result<Object> revparse_single(git_repository* repo, const std::string& revision);

// Peels an object to a commit or a tree.
Result<Commit> peel_to_commit(git_object* obj);
Result<Tree> peel_to_tree(git_object* obj);

// HEAD peeled to its commit; fails on a repository without commits.
Result<Commit> head_commit(git_repository* repo);

// The repository index (opened from disk).
Result<Index> repository_index(git_repository* repo);

// Repository handles for the threads of one parallel_for (libgit2's handles
// are not shared between threads): thread 0, the calling one, uses the given
// repository; every other thread opens the same repository for itself on its
// first use, with a reader of the repository's packs of its own.
class RepositoryPerThread {
 public:
  // With `index`, the repository's index as the calling thread holds it: a
  // thread's own repository gets an index in memory with just its attribute
  // files, instead of reading the whole index file again when a diff looks up
  // attributes. For diffs that are given `index` itself.
  RepositoryPerThread(git_repository* repo, unsigned threads, git_index* index = nullptr);
  Result<git_repository*> get(unsigned thread);

 private:
  git_repository* repo_;
  std::string location_;
  std::vector<git_index_entry> attribute_files_;
  bool attributes_only_ = false;
  std::vector<Repository> own_;
};

// A libgit2 path (bytes) as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const char* path);

}  // namespace ravlin::git
