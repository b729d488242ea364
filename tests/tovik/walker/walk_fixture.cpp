/*
 * Builds small directory trees for the walker tests and turns walk outcomes into plain strings, so
 * an expectation is a single vector or string comparison. make_tree and symlink lay out the input.
 * walk and walk_error run the same collecting call and keep opposite halves of its result, the
 * described entries or the error's message. RecordingVisitor serves walks driven through a
 * visitor, copying what its callbacks receive.
 */
#include "walk_fixture.hpp"

#include <gtest/gtest.h>

namespace ravlin::tovik::walker::test {

void make_tree(const std::filesystem::path& root, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (p.ends_with('/')) {
      std::filesystem::create_directories(root / p);
    } else {
      ravlin::testing::write_file(root / p, "x");
    }
  }
}

void symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  // create_symlink does not make missing directories, so the parent comes first; a parent that
  // exists already is no error.
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::create_symlink(target, link);
}

std::string describe(const CollectedEntry& e) {
  switch (e.kind) {
    case EntryKind::Directory:
      return e.relative_path + "/";
    case EntryKind::Symlink:
      return e.relative_path + "@";
    case EntryKind::File:
      break;
  }
  return e.relative_path;
}

std::vector<std::string> describe(const std::vector<CollectedEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(describe(e));
  return out;
}

std::vector<std::string> walk(const std::filesystem::path& root, const WalkOptions& options) {
  NoHeartbeat hb;
  auto r = collect_entries_native(root.string(), options, hb);
  if (!r) {
    // The failure is non-fatal: the test is marked as failed, and the caller still gets an empty
    // list to compare.
    ADD_FAILURE() << r.error().message();
    return {};
  }
  return describe(r->entries);
}

std::string walk_error(const std::filesystem::path& root, const WalkOptions& options) {
  NoHeartbeat hb;
  auto r = collect_entries_native(root.string(), options, hb);
  if (r) return "(no error)";
  return r.error().message();
}

Result<WalkDecision> RecordingVisitor::visit_pre_decided(const WalkEntry& entry) {
  visited.emplace_back(entry.relative_path);
  raw_paths.emplace_back(entry.path);
  names.emplace_back(entry.name);
  depths.push_back(entry.depth);
  return WalkDecision::Continue;
}

Result<WalkDecision> RecordingVisitor::visit_directory_error(std::string_view path, const Error& error) {
  errors.push_back(std::string(path) + ": " + error.message());
  return WalkDecision::Continue;
}

WalkOptions everything() {
  WalkOptions o;
  o.hidden = true;
  return o;
}

}  // namespace ravlin::tovik::walker::test
