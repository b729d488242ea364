/*
 * Decides whether a walked entry reaches the caller, with the same tests for a finished scan and
 * for a walk still under way. Both verdicts apply the "node_modules" rule first and then share
 * accepts_rest for size, kind and globs. Only the streaming verdict can prune, which it does when
 * that first rule rejects a directory.
 */
#include "tovik/walker/filter.hpp"

namespace ravlin::tovik::walker {

namespace {

// Compares whole components, so "a/node_modules/b" matches but "my_node_modules/b" does not.
bool has_node_modules_component(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start,
                                              slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "node_modules") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// Steps 2 to 4 of both verdicts.
bool accepts_rest(const WalkFilter& f, std::string_view relative_path, EntryKind kind, std::optional<double> size) {
  // Only a file whose size is known can fail here; one exactly at the limit passes.
  if (f.max_file_size && kind == EntryKind::File && size && *size > static_cast<double>(*f.max_file_size)) return false;
  if (f.kinds == EntryKindFilter::Files && kind != EntryKind::File) return false;
  if (f.kinds == EntryKindFilter::Directories && kind != EntryKind::Directory) return false;
  if (f.globs) return f.globs->is_match(relative_path);
  return true;
}

}  // namespace

bool accepts_collected(const WalkFilter& f, const CollectedEntry& e) {
  if (f.exclude_node_modules && !f.allow_node_modules && has_node_modules_component(e.relative_path)) return false;
  return accepts_rest(f, e.relative_path, e.kind, e.size);
}

StreamDecision stream_decision(const WalkFilter& f, std::string_view relative_path, EntryKind kind,
                               std::optional<double> size) {
  if (f.exclude_node_modules && !f.allow_node_modules && has_node_modules_component(relative_path))
    return kind == EntryKind::Directory ? StreamDecision::Prune : StreamDecision::Exclude;
  return accepts_rest(f, relative_path, kind, size) ? StreamDecision::Include : StreamDecision::Exclude;
}

}  // namespace ravlin::tovik::walker
