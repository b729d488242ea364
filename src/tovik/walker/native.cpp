/*
 * Walks a directory tree depth first and hands its entries to a visitor, or collects them into a
 * sorted list. Walker::run deals with the root. Below it walk_dir_inner lists and orders a
 * directory, visit_records steps through the names, and visit_entry decides on one entry and
 * descends through walk_dir. These share path_ and relative_, which grow by a name on the way down
 * and are cut back on return. True travels up as a request to stop, and errors travel up as a
 * WalkFailure carrying its kind, so callers can tell an interruption from a failed scan.
 */
#include "tovik/walker/native.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "os/files.hpp"
#include "utils/text.hpp"

namespace ravlin::tovik::walker {

namespace {

// The count runs across directories: the heartbeat comes before the 1st, 129th and 257th listed
// name, and so on. Names that are then skipped count too, so a large hidden set cannot hold it
// back.
constexpr std::uint32_t kHeartbeatEvery = 128;

std::optional<double> mtime_ms(const struct stat& st) {
  const timespec modified = os::modification_time(st);
  return epoch_ms(modified.tv_sec, modified.tv_nsec);
}

// With follow set a link is described by its target, and a dangling link is an error. Without it
// the link itself is described.
Result<struct stat> stat_path(const std::string& path, bool follow) {
  const auto st = follow ? os::stat(path.c_str()) : os::lstat(path.c_str());
  if (!st) return std::unexpected(ctx::io_error(st.error().code));
  return *st;
}

struct RootInfo {
  EntryKind kind;
  std::optional<double> modified_ms;
  std::optional<double> size;
};

// Gives nothing for sockets, pipes and devices, which the walk passes over, just as the listing
// does below the root.
std::optional<RootInfo> classify(const struct stat& st, bool metadata) {
  RootInfo info{};
  if (S_ISLNK(st.st_mode)) {
    info.kind = EntryKind::Symlink;
  } else if (S_ISREG(st.st_mode)) {
    info.kind = EntryKind::File;
    if (metadata) info.size = static_cast<double>(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = EntryKind::Directory;
  } else {
    return std::nullopt;
  }
  if (metadata) info.modified_ms = mtime_ms(st);
  return info;
}

Result<std::optional<RootInfo>> root_entry(const std::string& root, bool metadata, FollowLinks follow) {
  Result<struct stat> st = stat_path(root, follow != FollowLinks::Never);
  // A root that is a dangling link still exists as a link, so it is read again without following
  // and then counts as a symlink. If nothing is there at all, the second read fails as well and
  // that error is reported.
  if (!st && follow != FollowLinks::Never && is_missing_metadata_error(st.error())) st = stat_path(root, false);
  if (!st) return std::unexpected(WalkFailure::failed(root, st.error()));
  return classify(*st, metadata);
}

// The final component of the root, or the root itself when it has none.
std::string_view root_name(std::string_view root) {
  std::string_view r = root;
  while (r.size() > 1 && r.ends_with('/')) r.remove_suffix(1);
  // "/a/b/" gives "b". For "/" nothing follows the slash, and "." or ".." would name nothing
  // useful, so in those cases the root is returned as it was given.
  const std::size_t slash = r.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? r : r.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return root;
  return last;
}

class Walker {
 public:
  // How each listing is ordered before its names are visited.
  enum class Order : std::uint8_t { AsListed, ByName, ByPath };

  // An order asked for by the caller wins over the sort_names option, which only replaces
  // AsListed. The heartbeat, visitor and filter are held by reference or pointer and must outlive
  // the walker.
  Walker(std::string_view root, const WalkOptions& options, Heartbeat& heartbeat, EntryVisitor& visitor,
         const WalkFilter* filter, Order order)
      : fast_(options.ignore_files, options.git_folders),
        options_(options),
        root_(normalize_components(root)),
        heartbeat_(heartbeat),
        visitor_(&visitor),
        filter_(filter),
        order_(order == Order::AsListed && options.sort_names == NameSort::ByName ? Order::ByName : order) {}

  void keep_exact_path_order() { exact_path_order_ = true; }

  // Visits the root as depth 0 and then what lies below it. Returns true if the visitor quit and
  // false if the walk came to its end, including when there was nothing to do.
  Result<bool> run() {
    if (options_.min_depth > options_.max_depth) return false;
    if (options_.same_file_system) {
      // Uses the same link rule as the root entry, so a root that is a followed link sets the
      // device of its target. Otherwise a target on another device would have all its contents
      // rejected.
      if (auto st = stat_path(root_, options_.follow_links != FollowLinks::Never)) root_device_ = st->st_dev;
    }
    IgnoreStatePtr state = root_state(fast_, root_);
    path_ = root_;
    relative_.clear();

    auto info = root_entry(root_, options_.metadata == MetadataMode::Collect, options_.follow_links);
    if (!info) return std::unexpected(info.error());
    if (!*info) return false;
    const RootInfo root = **info;

    if (options_.follow_links == FollowLinks::Always) {
      if (auto id = directory_identity(root_)) ancestors_.push_back(*id);
    }

    // The filter's answer is split in two: Include allows both, Prune forbids both, and any other
    // answer hides the entry but still lets the walk look below it.
    bool visit_allowed = true, enter_allowed = true;
    if (filter_) {
      const StreamDecision d = stream_decision(*filter_, "", root.kind, root.size);
      visit_allowed = d == StreamDecision::Include;
      enter_allowed = d != StreamDecision::Prune;
    }
    const bool visit_root = options_.include_root && options_.min_depth == 0 && visit_allowed;
    // Its views refer to root_, which does not change during the walk, so the same entry still
    // holds after the descent when contents come first.
    const WalkEntry root_visit{root.modified_ms, root.size, root_, "", root_name(root_), 0, root.kind};

    if (!options_.contents_first && visit_root) {
      auto d = visitor_->visit_pre_decided(root_visit);
      if (!d) return std::unexpected(WalkFailure::interrupted(d.error()));
      // Skipping the root leaves nothing else to visit, so the walk ends normally and does not
      // count as stopped.
      if (*d == WalkDecision::Skip) return false;
      if (*d == WalkDecision::Quit) return true;
    }
    if (root.kind == EntryKind::Directory && enter_allowed && options_.max_depth > 0) {
      // False because the root's ignore state was already made by root_state. Its listing
      // therefore does not note ignore names, while deeper directories do so.
      auto r = walk_dir(0, state, false);
      if (!r) return r;
      if (*r) return true;
    }
    if (options_.contents_first && visit_root) {
      auto d = visitor_->visit_pre_decided(root_visit);
      if (!d) return std::unexpected(WalkFailure::interrupted(d.error()));
      if (*d == WalkDecision::Quit) return true;
    }
    return false;
  }

 private:
  // Keeps ancestors_ equal to the chain of directories now being walked, which visit_entry
  // searches for loops. The pop runs on errors and stops too, since the result is held until after
  // it. A directory whose identity cannot be read is walked without an entry in the chain.
  Result<bool> walk_dir(std::uint64_t depth, const IgnoreStatePtr& state, bool record) {
    if (options_.follow_links == FollowLinks::Always) {
      if (auto id = directory_identity(path_)) {
        ancestors_.push_back(*id);
        auto r = walk_dir_inner(depth, state, record);
        ancestors_.pop_back();
        return r;
      }
    }
    return walk_dir_inner(depth, state, record);
  }

  // A directory keeps its scratch while its subdirectories are walked, so there are about as many
  // as the tree is deep. Siblings reuse them.
  std::unique_ptr<DirScratch> take_scratch() {
    if (pool_.empty()) return std::make_unique<DirScratch>();
    auto s = std::move(pool_.back());
    pool_.pop_back();
    return s;
  }

  void give_back(std::unique_ptr<DirScratch> s) {
    // Clearing drops the entries and names but keeps their capacity, and leaves the listing buffer
    // at full size for the next directory.
    s->clear();
    pool_.push_back(std::move(s));
  }

  // Continue (nothing), stop (true) or an error, after a listing failure.
  Result<bool> handle_read_dir_error(const Error& error) {
    // A walk failure raised by the sink ends the walk as it stands.
    if (error.payload<WalkFailure>() != nullptr) return std::unexpected(error);
    const Error& io = error;
    // In report mode the visitor hears of every listing failure, even a missing or forbidden
    // directory. Only Quit has an effect, as there is nothing left here to skip.
    if (options_.errors == ErrorMode::Report) {
      auto d = visitor_->visit_directory_error(path_, io);
      if (!d) return std::unexpected(WalkFailure::interrupted(d.error()));
      return *d == WalkDecision::Quit;
    }
    if (is_skippable_directory_error(io)) return false;
    return std::unexpected(WalkFailure::failed(path_, io));
  }

  // Skip (nothing), stop (true) or an error, after a failed metadata read of
  // a followed link.
  Result<bool> handle_entry_error(const Error& io) {
    // The order differs from handle_read_dir_error: a dangling link or a forbidden target is
    // dropped before report mode is looked at, so the visitor is not told of it.
    if (is_skippable_directory_error(io)) return false;
    if (options_.errors == ErrorMode::Report) {
      auto d = visitor_->visit_directory_error(path_, io);
      if (!d) return std::unexpected(WalkFailure::interrupted(d.error()));
      return *d == WalkDecision::Quit;
    }
    return std::unexpected(WalkFailure::failed(path_, io));
  }

  // Reads the whole directory before visiting any of it. The directory is closed again before the
  // descent, so the number of open descriptors does not grow with depth, and the order and ignore
  // names are known before the first visit.
  Result<bool> walk_dir_inner(std::uint64_t depth, const IgnoreStatePtr& parent_state, bool record) {
    std::unique_ptr<DirScratch> scratch = take_scratch();
    IgnoreEntryNames names;
    const bool want_names = options_.ignore_files && record;
    DirectorySink sink(*scratch, want_names ? &names : nullptr);
    auto listed = read_dir_entries(path_, options_.metadata == MetadataMode::Collect, scratch->buffer, sink);
    // What was listed before the failure is thrown away with the scratch, so a directory is
    // visited from a complete listing or not at all.
    if (!listed) {
      give_back(std::move(scratch));
      return handle_read_dir_error(listed.error());
    }
    if (order_ == Order::ByName) scratch->sort_by_name();
    const bool mixed = order_ == Order::ByPath && scratch->sort_by_path();
    // The new state is built on the parent's and serves this directory's entries. It must come
    // after the listing, which fills names through the sink.
    const IgnoreStatePtr state = state_from_entries(fast_, parent_state, path_, names, record);

    auto result = mixed && exact_path_order_ ? replay_in_path_order(depth, *scratch, state)
                                             : visit_records(depth, *scratch, state);
    give_back(std::move(scratch));
    return result;
  }

  // Visits a listing whose directories' paths interleave (two of them read
  // the same as text): the entries of its subtrees are collected, sorted by
  // path and handed over in that order. Errors still go to the caller.
  Result<bool> replay_in_path_order(std::uint64_t depth, const DirScratch& scratch, const IgnoreStatePtr& state) {
    class Buffer final : public EntryVisitor {
     public:
      explicit Buffer(EntryVisitor& caller) : caller_(caller) {}
      Result<WalkDecision> visit_pre_decided(const WalkEntry& entry) override {
        return collected.visit_pre_decided(entry);
      }
      Result<WalkDecision> visit_directory_error(std::string_view path, const Error& error) override {
        return caller_.visit_directory_error(path, error);
      }
      CollectVisitor collected;

     private:
      EntryVisitor& caller_;
    } buffer(*visitor_);
    // While the swap lasts, visits made at any depth below land in the buffer. visitor_ may
    // already be the buffer of an outer replay, in which case this one delivers its sorted entries
    // to that.
    EntryVisitor* caller = std::exchange(visitor_, &buffer);
    auto walked = visit_records(depth, scratch, state);
    visitor_ = caller;
    // A walk that failed or was stopped from an error report hands over none of what it had
    // collected.
    if (!walked || *walked) return walked;
    std::vector<CollectedEntry>& entries = buffer.collected.entries();
    sort_collected_by_path(entries);
    const std::size_t path_len = path_.size();
    std::string skipped;  // a directory the caller skipped, followed by "/"
    for (const CollectedEntry& e : entries) {
      const std::string& raw = e.disk_relative_path();
      if (!skipped.empty() && raw.starts_with(skipped)) continue;
      const std::size_t slash = raw.rfind('/');
      path_.resize(path_len);
      if (!path_.empty() && path_.back() != '/') path_ += '/';
      // The part of the path below this directory: after its `depth` components.
      std::size_t below = 0;
      // The raw path counts from the walk's root, but path_ already holds the first depth
      // components. At depth 1, "a/b/c" has its first slash at 1, so below becomes 2 and "b/c" is
      // appended.
      for (std::uint64_t k = 0; k < depth; ++k) below = raw.find('/', below) + 1;
      path_ += std::string_view(raw).substr(below);
      const WalkEntry entry{
          e.modified_ms,
          e.size,
          path_,
          e.relative_path,
          slash == std::string::npos ? std::string_view(raw) : std::string_view(raw).substr(slash + 1),
          static_cast<std::uint64_t>(std::count(raw.begin(), raw.end(), '/')) + 1,
          e.kind};
      auto d = visitor_->visit_pre_decided(entry);
      if (!d) {
        path_.resize(path_len);
        return std::unexpected(WalkFailure::interrupted(d.error()));
      }
      if (*d == WalkDecision::Quit) {
        path_.resize(path_len);
        return true;
      }
      if (*d == WalkDecision::Skip && e.kind == EntryKind::Directory) skipped = raw + "/";
    }
    path_.resize(path_len);
    return false;
  }

  // Visits the records in the order they now have. The scratch must stay unchanged throughout,
  // because the raw names passed down are views into it.
  Result<bool> visit_records(std::uint64_t depth, const DirScratch& scratch, const IgnoreStatePtr& state) {
    const std::uint64_t child_depth = depth + 1;
    for (const ScratchRecord& rec : scratch.entries) {
      if (seen_ == 0 || seen_ >= kHeartbeatEvery) {
        seen_ = 0;
        if (auto b = heartbeat_.beat(); !b) return std::unexpected(WalkFailure::interrupted(b.error()));
      }
      ++seen_;

      const std::string_view raw = scratch.name(rec);
      if (raw == "." || raw == "..") continue;
      if (!options_.hidden && raw.starts_with('.')) continue;
      if (options_.skip_git_dir && raw == ".git") continue;
      if (options_.skip_node_modules && raw == "node_modules") continue;
      // The text may live in name_storage_, which the next name or a deeper directory overwrites.
      // It is therefore copied into relative_ before the descent and not used afterwards.
      const std::string_view text = entry_name(raw, name_storage_);
      if (text.empty()) continue;
      if (child_depth > options_.max_depth) continue;

      // Lengths are remembered instead of copies, so going back up is a cheap cut. It is done
      // before the result is looked at, so errors and stops also leave the buffers as they were.
      const std::size_t path_len = path_.size();
      const std::size_t rel_len = relative_.size();
      // A root of "/" already ends in a slash, and a second one would give "//name".
      if (!path_.empty() && path_.back() != '/') path_ += '/';
      path_ += raw;
      // path_ takes the raw bytes, which the system needs to find the file, while relative_ takes
      // valid UTF-8. The two can differ, which is why disk_relative_path exists.
      push_relative_name(relative_, text);
      auto r = visit_entry(child_depth, rec, raw, state);
      path_.resize(path_len);
      relative_.resize(rel_len);
      if (!r) return r;
      if (*r) return true;
    }
    return false;
  }

  // The checks run in order: resolve a followed link, ignore rules, device, loop, filter, then
  // visit and descend. An entry dropped by one of them is neither visited nor entered, except that
  // the filter can hide an entry and still allow the descent.
  Result<bool> visit_entry(std::uint64_t depth, const ScratchRecord& rec, std::string_view raw,
                           const IgnoreStatePtr& state) {
    EntryKind kind = rec.kind;
    std::optional<double> modified = rec.modified_ms;
    std::optional<double> size = rec.size;
    std::optional<struct stat> followed;
    const bool metadata = options_.metadata == MetadataMode::Collect;

    // The listing describes the link, so kind, size and time are replaced by the target's. The
    // ignore rules and the filter below then treat a link to a directory as a directory.
    if (kind == EntryKind::Symlink && options_.follow_links == FollowLinks::Always) {
      auto st = stat_path(path_, true);
      if (!st) return handle_entry_error(st.error());
      if (S_ISDIR(st->st_mode)) {
        kind = EntryKind::Directory;
        size.reset();
      } else if (S_ISREG(st->st_mode)) {
        kind = EntryKind::File;
        if (metadata) size = static_cast<double>(st->st_size);
      } else {
        return false;
      }
      if (metadata) modified = mtime_ms(*st);
      followed = *st;
    }
    const bool is_dir = kind == EntryKind::Directory;

    // Comes before the device check so that an ignored entry does not cost another metadata read.
    if (options_.ignore_files && is_ignored(fast_, state.get(), path_, raw, is_dir)) return false;

    if (root_device_) {
      dev_t dev;
      if (followed) {
        dev = followed->st_dev;
      } else {
        // An entry whose device cannot be read is left out without a report. A mount point on
        // another device is also left out itself, not just its contents.
        auto st = stat_path(path_, options_.follow_links == FollowLinks::Always);
        if (!st) return false;
        dev = st->st_dev;
      }
      if (dev != *root_device_) return false;
    }

    // Only followed links need this test, since a plain directory does not lie inside itself. If
    // /r/a/up links to /r, the target's device and inode are found among the ancestors and the
    // link is dropped. Two links to one directory outside the chain are both walked.
    if (followed && is_dir) {
      const std::pair<dev_t, ino_t> id{followed->st_dev, followed->st_ino};
      if (std::find(ancestors_.begin(), ancestors_.end(), id) != ancestors_.end()) {
        if (options_.errors == ErrorMode::Report) {
          auto d = visitor_->visit_directory_error(path_,
                                                   ctx::io_error(IoErrorKind::Other, "filesystem loop detected"));
          if (!d) return std::unexpected(WalkFailure::interrupted(d.error()));
          if (*d == WalkDecision::Quit) return true;
        }
        return false;
      }
    }

    bool visit_allowed = true, enter_allowed = true;
    if (filter_) {
      const StreamDecision d = stream_decision(*filter_, relative_, kind, size);
      visit_allowed = d == StreamDecision::Include;
      enter_allowed = d != StreamDecision::Prune;
    }
    // An entry above min_depth is not visited but is still entered, as deeper entries may be in
    // range.
    const bool in_range = depth >= options_.min_depth;
    const WalkEntry entry{modified, size, path_, relative_, raw, depth, kind};

    bool skip_descent = false;
    if (!options_.contents_first && in_range && visit_allowed) {
      auto d = visitor_->visit_pre_decided(entry);
      if (!d) return std::unexpected(WalkFailure::interrupted(d.error()));
      if (*d == WalkDecision::Quit) return true;
      if (*d == WalkDecision::Skip) skip_descent = true;
    }
    // With max_depth 2, a directory at depth 1 is listed, and one at depth 2 is visited but not
    // opened. Skip from the visitor prevents the descent only when parents are visited first.
    if (is_dir && !skip_descent && enter_allowed && depth < options_.max_depth) {
      auto r = walk_dir(depth, state, true);
      if (!r) return r;
      if (*r) return true;
    }
    if (options_.contents_first && in_range && visit_allowed) {
      // The descent restored the path buffers' contents but may have moved them.
      const WalkEntry after{modified, size, path_, relative_, raw, depth, kind};
      auto d = visitor_->visit_pre_decided(after);
      if (!d) return std::unexpected(WalkFailure::interrupted(d.error()));
      if (*d == WalkDecision::Quit) return true;
    }
    return false;
  }

  FastIgnore fast_;
  // A copy, so the options given to the constructor need not outlive the walker.
  WalkOptions options_;
  std::string root_;
  Heartbeat& heartbeat_;
  EntryVisitor* visitor_;  // the caller's, or the buffer of a listing being replayed
  const WalkFilter* filter_;
  const Order order_;
  // Listings whose directories interleave are replayed in path order.
  bool exact_path_order_ = false;

  // Empty unless the walk must stay on one file system and the root could be read. While it is
  // empty, devices are not compared.
  std::optional<dev_t> root_device_;
  std::vector<std::pair<dev_t, ino_t>> ancestors_;
  // Holds the full path of the directory or entry at hand, in raw bytes. Views of it given to the
  // visitor are good only during that call.
  std::string path_;
  std::string relative_;
  std::string name_storage_;
  std::vector<std::unique_ptr<DirScratch>> pool_;
  std::uint32_t seen_ = 0;
};

}  // namespace

// Plain ASCII is returned as it is, without a copy. Otherwise the view points into storage and
// lasts until storage is next changed, so the caller must keep both raw and storage alive.
std::string_view entry_name(std::string_view raw, std::string& storage) {
  if (!has_non_ascii(raw)) return raw;
  storage = utils::to_valid_utf8(raw);
  return storage;
}

std::string_view disk_relative_path(const WalkEntry& entry) {
  // Only a name that is not UTF-8 gives a U+FFFD that the raw bytes lack.
  if (entry.depth == 0 || entry.relative_path.find("\xEF\xBF\xBD") == std::string_view::npos)
    return entry.relative_path;
  // The last `depth` components of the path (a name holds no '/').
  std::size_t start = entry.path.size();
  for (std::uint64_t i = 0; i < entry.depth && start != std::string_view::npos; ++i) {
    // For "/r/a/b" at depth 2, start goes from 6 to 4 and then to 2, and the result is "a/b". The
    // test for 0 keeps start - 1 from wrapping. If the slashes run out, the whole path is taken.
    start = start == 0 ? std::string_view::npos : entry.path.rfind('/', start - 1);
  }
  return entry.path.substr(start == std::string_view::npos ? 0 : start + 1);
}

// The first name gets no slash in front, so relative paths do not begin with one.
void push_relative_name(std::string& relative_path, std::string_view name) {
  if (!relative_path.empty()) relative_path += '/';
  relative_path += name;
}

// NotADirectory is included because an entry may be replaced by a file between its listing and its
// opening.
bool is_skippable_directory_error(const Error& e) {
  const IoErrorKind kind = ctx::io_kind(e);
  return kind == IoErrorKind::NotFound || kind == IoErrorKind::PermissionDenied || kind == IoErrorKind::NotADirectory;
}

// Unlike the skippable errors this leaves out PermissionDenied, so a root that may not be read
// fails at once instead of being tried again as a link.
bool is_missing_metadata_error(const Error& e) {
  const IoErrorKind kind = ctx::io_kind(e);
  return kind == IoErrorKind::NotFound || kind == IoErrorKind::NotADirectory;
}

// Device and inode together identify a directory whatever path led to it, since an inode number is
// unique only within one device. Links are followed.
Result<std::pair<dev_t, ino_t>> directory_identity(const std::string& path) {
  auto st = stat_path(path, true);
  if (!st) return std::unexpected(st.error());
  return std::pair<dev_t, ino_t>{st->st_dev, st->st_ino};
}

// "a/b" against "a" agrees on the first component, then the second path is used up and "a/b" comes
// first. Whole components are compared, so "a/x" comes before "a-b", although '-' is the smaller
// byte. The empty path of the root ends at once and so comes last.
std::strong_ordering compare_depth_first_paths(std::string_view a, std::string_view b) {
  if (a == b) return std::strong_ordering::equal;
  // Compare component by component; an ancestor comes after its descendants.
  std::size_t i = 0, j = 0;
  for (;;) {
    const bool a_end = i >= a.size();
    const bool b_end = j >= b.size();
    if (a_end && b_end) return std::strong_ordering::equal;
    if (a_end) return std::strong_ordering::greater;  // a is an ancestor of b
    if (b_end) return std::strong_ordering::less;
    std::size_t ia = a.find('/', i);
    std::size_t jb = b.find('/', j);
    if (ia == std::string_view::npos) ia = a.size();
    if (jb == std::string_view::npos) jb = b.size();
    const std::string_view ca = a.substr(i, ia - i);
    const std::string_view cb = b.substr(j, jb - j);
    if (ca != cb) return ca < cb ? std::strong_ordering::less : std::strong_ordering::greater;
    // After the last component this lands one past the end, which is why the end tests above use
    // >= and run before any substr.
    i = ia + 1;
    j = jb + 1;
  }
}

void sort_collected_depth_first(std::vector<CollectedEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const CollectedEntry& x, const CollectedEntry& y) {
    return compare_depth_first_paths(x.relative_path, y.relative_path) == std::strong_ordering::less;
  });
}

void sort_collected_by_path(std::vector<CollectedEntry>& entries) {
  const auto by_path = [](const CollectedEntry& x, const CollectedEntry& y) {
    return x.relative_path < y.relative_path;
  };
  // The check takes one pass, so a list that is already in order avoids the sort. The root's empty
  // path comes first.
  if (std::is_sorted(entries.begin(), entries.end(), by_path)) return;
  std::sort(entries.begin(), entries.end(), by_path);
}

Result<bool> walk_tree(std::string_view root, const WalkOptions& options, Heartbeat& heartbeat, EntryVisitor& visitor,
                       const WalkFilter* filter) {
  if (options.min_depth > options.max_depth) return false;
  Walker w(root, options, heartbeat, visitor, filter, Walker::Order::AsListed);
  return w.run();
}

Result<bool> walk_tree_in_path_order(std::string_view root, const WalkOptions& options, Heartbeat& heartbeat,
                                     EntryVisitor& visitor) {
  // Path order puts a directory before its contents, which rules out contents first. Followed
  // links are ruled out because listings are sorted by the kind they report, and a link turns out
  // to be a directory only later, when it is visited.
  if (options.contents_first || options.follow_links == FollowLinks::Always) {
    return std::unexpected(WalkFailure::failed(
        std::string(root),
        ctx::io_error(IoErrorKind::InvalidInput, "no path order with contents first or followed links")));
  }
  if (options.min_depth > options.max_depth) return false;
  Walker w(root, options, heartbeat, visitor, nullptr, Walker::Order::ByPath);
  // Needed here because entries go straight to the caller and cannot be reordered later.
  // collect_entries_native leaves it off, since it sorts the full list at the end.
  w.keep_exact_path_order();
  return w.run();
}

Result<CollectedEntries> collect_entries_native(std::string_view root, const WalkOptions& options,
                                                Heartbeat& heartbeat) {
  CollectedEntries out;
  if (options.min_depth > options.max_depth) return out;
  CollectVisitor visitor;
  // Listings in path order leave the collected entries in path order, where
  // the final sort is then only a check; with followed links, whose kind the
  // listing does not know, it may still move some.
  Walker w(root, options, heartbeat, visitor, nullptr, Walker::Order::ByPath);
  // The stop flag is not looked at: CollectVisitor answers Continue to everything, so the walk
  // ends by finishing or by an error.
  auto r = w.run();
  if (!r) return std::unexpected(r.error());
  out.entries = std::move(visitor.entries());
  if (options.contents_first) {
    sort_collected_depth_first(out.entries);
  } else {
    sort_collected_by_path(out.entries);
  }
  return out;
}

Error WalkFailure::failed(std::string path, const Error& cause) {
  // The message is built while path still holds its text, and only then is path moved into the
  // payload.
  Error error = rephrased(cause, "native directory scan failed for {}: {}", path, cause.message());
  return std::move(error).with_payload(WalkFailure{Kind::Failed, std::move(path)});
}

Error WalkFailure::interrupted(const Error& cause) {
  return rephrased(cause, "native directory scan interrupted: {}", cause.message())
      .with_payload(WalkFailure{Kind::Interrupted, {}});
}

bool is_interrupted(const Error& error) {
  // An error that did not pass through WalkFailure has no such payload and counts as not
  // interrupted.
  const auto* failure = error.payload<WalkFailure>();
  return failure != nullptr && failure->kind == WalkFailure::Kind::Interrupted;
}

Result<WalkDecision> EntryVisitor::visit_directory_error(std::string_view, const Error&) {
  return WalkDecision::Continue;
}

Result<WalkDecision> CollectVisitor::visit_pre_decided(const WalkEntry& entry) {
  // A large tree's list grows by four at a time: each growth moves every
  // entry and touches fresh memory, which costs a walk more than the names.
  if (entries_.size() == entries_.capacity()) entries_.reserve(std::max<std::size_t>(1024, entries_.capacity() * 4));
  // The relative path is copied because the entry's view points into the walker's buffer, which
  // changes with the next name.
  entries_.push_back(CollectedEntry{entry.modified_ms, entry.size, std::string(entry.relative_path), entry.kind, {}});
  // A replacement character may stand for bytes that are not UTF-8: keep the
  // raw components too.
  if (const std::string_view raw = disk_relative_path(entry); raw != entry.relative_path) {
    entries_.back().raw_relative_path = std::string(raw);
  }
  return WalkDecision::Continue;
}

}  // namespace ravlin::tovik::walker
