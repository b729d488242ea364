#pragma once
// The changed files of a diff with both sides' contents read once into
// memory and each file's patch computed once. Everything a caller shows of a
// change (the git patch text, the change records, the line counts) is
// rendered from these patches, so the views always agree with each other,
// and a file rewritten while it is read is seen in one version only. No
// working-tree file is ever mapped into memory: a file shortened by another
// program while mapped would crash the process.

#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "git/file_diff.hpp"
#include "git/libgit2.hpp"

namespace ravlin::git {

// A file larger than this is neither read nor diffed: it counts as a binary
// file, and the patch text carries a one-line notice instead of its data.
inline constexpr std::uint64_t kMaxDiffFileBytes = 8ULL * 1024 * 1024;

using Patch = Handle<git_patch, git_patch_free>;

// One section of the patch text. A changed file has one; a file whose type
// changed (a file that became a symbolic link) has two, its removal and its
// addition, as git shows it.
struct PatchSection {
  std::string old_path;  // the paths as libgit2 holds them (bytes)
  std::string new_path;
  std::uint32_t old_mode = 0;  // 0: the side does not exist
  std::uint32_t new_mode = 0;
  git_oid old_id{};  // zero when unknown
  git_oid new_id{};
  bool binary = false;
  // Larger than the size limit: no contents were read and there is no patch.
  bool too_large = false;
  // Both sides' contents: the patch's lines point into them, so they live
  // (without moving) as long as the section.
  std::shared_ptr<const void> contents;
  // The computed patch: hunks and lines, or the binary data. None when the
  // file is too large.
  Patch patch;
};

// The sections of one delta of the diff, in the diff's delta order.
struct DeltaPatch {
  git_delta_t status = GIT_DELTA_UNMODIFIED;
  // The sides' paths as text (bytes that are not UTF-8 replaced), and the
  // file's key: the new side's path, else the old side's, else empty.
  std::optional<std::string> old_path;
  std::optional<std::string> new_path;
  std::string key;
  // Another delta of the diff has the same key (a diff without type-change
  // detection can give two): the key's file diff is made from both.
  bool key_shared = false;
  std::vector<PatchSection> sections;
};

// Where the new side of a diff lives.
enum class NewSide { Tree, WorkingTree };

// Called once for every delta as soon as its sections are computed, on
// whichever thread computed them, numbered from 0 (the calling one) and below
// the `max_threads` given to compute_patches; one thread makes one call at a
// time. The delta's paths, key and status are set by then, and every delta's
// `key_shared`. It may render what it needs and clear the sections, or the
// whole delta when its key is not shared, so that a large diff never holds
// every patch at once.
using DeltaDone = std::function<void(std::size_t index, unsigned thread, DeltaPatch& delta)>;

// Computes the sections of every delta of `diff`. Old sides are read from the
// object database; new sides from the object database or, for a working-tree
// diff, from the working tree (each file read once, through the
// repository's filters, as git stores it), on at most `max_threads` threads
// (0: one per hardware thread).
Result<std::vector<DeltaPatch>> compute_patches(git_repository* repo, const DiffParts& diff, NewSide new_side,
                                                const DeltaDone& done = {}, unsigned max_threads = 0);

// Appends a section as ordinary git patch text: "diff --git" header, mode and
// "index" lines, "---"/"+++" lines, libgit2's hunk headers and lines,
// "\ No newline at end of file" markers, and for binary files the binary
// patch (or, when too large, a notice). Bytes that are not UTF-8 become
// replacement characters. A section whose two sides are equal adds nothing.
void append_patch_text(std::string& out, const PatchSection& section, int abbrev);

// The patch text of every section (append_patch_text), in delta order.
std::string patch_text(const std::vector<DeltaPatch>& patches, int abbrev);

// Added and deleted lines of the text sections (binary files count nothing).
struct LineTotals {
  std::size_t additions = 0;
  std::size_t deletions = 0;
};
LineTotals line_totals(const std::vector<DeltaPatch>& patches);
LineTotals line_totals(const DeltaPatch& delta);

// One `FileDiff` per delta that shows any line, in delta order, leaving out
// sensitive and opaque files: each file's text rebuilt hunk by hunk with our
// own hunk headers.
std::vector<FileDiff> file_diffs_of(const std::vector<DeltaPatch>& patches);

// The `FileDiff` of one delta whose key no other delta shares, as
// file_diffs_of makes it; none when file_diffs_of leaves the delta out.
std::optional<FileDiff> file_diff_of(const DeltaPatch& delta);

// The file diffs of the keys that several deltas share, each with the index
// of the key's first delta, where file_diffs_of places it.
std::vector<std::pair<std::size_t, FileDiff>> shared_key_file_diffs(const std::vector<DeltaPatch>& patches);

// The abbreviation length of object ids in patch text for this repository.
int id_abbrev(git_repository* repo);

}  // namespace ravlin::git
