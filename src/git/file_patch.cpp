#include "git/file_patch.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "git/diff_options.hpp"
#include "os/files.hpp"
#include "utils/parallel.hpp"
#include "utils/text.hpp"

namespace ravlin::git {

namespace {

using FilterList = Handle<git_filter_list, git_filter_list_free>;

constexpr int kDefaultAbbrev = 7;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kReadAttempts = 3;
// Fewer changed files than this are read (and rendered) on the calling
// thread alone.
constexpr std::size_t kParallelFiles = 32;
// Each thread opens a repository of its own (some file-system calls, a few
// files' worth of reading): one more thread is started for every this many
// files, up to one per hardware thread.
constexpr std::size_t kFilesPerThread = 16;

// One side of a changed file in memory: a blob of the object database or
// bytes read from the working tree.
struct Content {
  bool exists = false;
  bool too_large = false;
  Blob blob;
  std::string bytes;
};

bool is_zero(const git_oid& id) { return git_oid_is_zero(&id) != 0; }

Result<Content> blob_side(git_repository* repo, git_odb* odb, const git_oid& id) {
  Content side;
  side.exists = true;
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (git_odb_read_header(&size, &type, odb, &id) == 0 && size > kMaxDiffFileBytes) {
    side.too_large = true;
    return side;
  }
  TRY_VOID(check(git_blob_lookup(side.blob.out(), repo, &id)));
  return side;
}

// Reads an open regular file whole with plain reads (never a memory map), up
// to the size limit, and closes it. The file is taken as one read returned
// it: a program that truncates and rewrites the file meanwhile is seen before
// or after its write, not half and half, which reading on until the end could
// give. When the file grew past the size it had a moment before (`st`, its
// status when it was opened), the read starts over.
Result<void> read_open_file(os::Descriptor fd, struct stat st, const std::filesystem::path& root, const char* path,
                            Content& side) {
  auto read_at = [&](std::size_t offset, std::size_t length) {
    return os::pread(fd.get(), side.bytes.data() + offset, length, static_cast<off_t>(offset));
  };
  auto failed = [&](os::Errno err) {
    return fail(os_failure(fmt::format("read `{}`", (root / path).string()), err.code));
  };
  std::string& bytes = side.bytes;
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) {
      const auto now = os::fstat(fd.get());
      if (!now) return failed(now.error());
      st = *now;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxDiffFileBytes) {
      side.too_large = true;
      break;
    }
    bytes.resize(static_cast<std::size_t>(size) + 1);
    const auto got = read_at(0, bytes.size());
    if (!got) return failed(got.error());
    if (*got <= size) {
      bytes.resize(*got);
      break;
    }
    if (attempt < kReadAttempts) continue;
    // Still growing: read on to the end.
    std::size_t have = *got;
    for (;;) {
      if (have > kMaxDiffFileBytes) {
        side.too_large = true;
        break;
      }
      bytes.resize(have + kReadChunk);
      const auto more = read_at(have, kReadChunk);
      if (!more) return failed(more.error());
      have += *more;
      if (*more == 0) break;
    }
    bytes.resize(have);
    break;
  }
  if (side.too_large) {
    bytes.clear();
    bytes.shrink_to_fit();
  }
  return {};
}

// The working-tree side as git would store it: a link's target, or the
// file's bytes through the repository's filters (line endings and the like).
// Its id is worked out by the caller: the patch of the two sides holds it.
// The path is opened under the working tree's folder `root_fd` when there is
// one (the walk from the file system's root to it is not made again for
// every file), else under `root`.
Result<Content> working_tree_side(git_repository* repo, const std::filesystem::path& root, int root_fd,
                                  const char* path, bool attributes) {
  Content side;
  side.exists = true;
  const std::filesystem::path full = root_fd >= 0 ? std::filesystem::path() : root / path;
  const int dir = root_fd >= 0 ? root_fd : AT_FDCWD;
  const char* name = root_fd >= 0 ? path : full.c_str();
  auto read_failure = [&](os::Errno err) {
    return fail(os_failure(fmt::format("read `{}`", (root / path).string()), err.code));
  };
  // Mostly the file is a regular one, opened at once (never following a
  // link, never waiting for a writer); what the open refuses is looked at.
  auto fd = os::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    const int err = fd.error().code;
    if (err == ENOENT || err == ENOTDIR) return side;  // gone meanwhile: empty
    const auto st = os::fstatat(dir, name, AT_SYMLINK_NOFOLLOW);
    if (!st) return side;  // gone meanwhile: empty
    if (S_ISLNK(st->st_mode)) {
      // The target as long as the link was when it was looked at.
      if (const auto target = os::readlinkat(dir, name))
        side.bytes = target->substr(0, static_cast<std::size_t>(st->st_size));
      return side;
    }
    if (S_ISREG(st->st_mode)) return read_failure(fd.error());
    return side;  // a special file: empty
  }
  const auto st = os::fstat(fd->get());
  if (!st) return read_failure(st.error());
  if (!S_ISREG(st->st_mode)) return side;  // replaced by a folder or a special file meanwhile: empty
  TRY_VOID(read_open_file(std::move(*fd), *st, root, path, side));
  if (side.too_large) return side;
  FilterList filters;
  if (attributes) {
    TRY_VOID(
        check(git_filter_list_load(filters.out(), repo, nullptr, path, GIT_FILTER_TO_ODB, GIT_FILTER_ALLOW_UNSAFE)));
  }
  if (filters) {
    Buf filtered;
    TRY_VOID(
        check(git_filter_list_apply_to_buffer(filtered.get(), filters.get(), side.bytes.data(), side.bytes.size())));
    side.bytes.assign(filtered.view());
  }
  return side;
}

// A new file has no blob to take its diff attributes from: ask for them.
void apply_diff_attribute(git_repository* repo, const char* path, git_diff_options& opts) {
  const char* value = nullptr;
  if (git_attr_get(&value, repo, GIT_ATTR_CHECK_FILE_THEN_INDEX, path, "diff") < 0) return;
  if (GIT_ATTR_IS_FALSE(value)) opts.flags |= GIT_DIFF_FORCE_BINARY;
  if (GIT_ATTR_IS_TRUE(value)) opts.flags |= GIT_DIFF_FORCE_TEXT;
}

std::string_view raw(const Content& side) {
  if (side.blob) {
    return {static_cast<const char*>(git_blob_rawcontent(side.blob.get())),
            static_cast<std::size_t>(git_blob_rawsize(side.blob.get()))};
  }
  return side.bytes;
}

// The patch of two sides. A blob goes in as a blob, whose id libgit2 takes
// as it is (a buffer it hashes). Where attributes can apply, libgit2 is
// given the paths (it takes the diff driver of the old one's) and a new
// file's diff attribute is looked up; otherwise it is given none, and looks
// up no driver (each lookup a dozen file-system calls) for the same patch.
Result<Patch> patch_of(git_repository* repo, bool attributes, const Content& old_side, const Content& new_side,
                       const char* old_path, const char* new_path) {
  git_diff_options opts = standard_diff_options();
  if (!attributes) {
    old_path = "";
    new_path = "";
  } else if (!old_side.blob) {
    apply_diff_attribute(repo, new_path, opts);
  }
  Patch patch;
  const char* new_bytes = new_side.exists ? raw(new_side).data() : nullptr;
  const std::size_t new_size = raw(new_side).size();
  if (new_side.blob) {
    TRY_VOID(
        check(git_patch_from_blobs(patch.out(), old_side.blob.get(), old_path, new_side.blob.get(), new_path, &opts)));
  } else if (old_side.blob) {
    TRY_VOID(check(git_patch_from_blob_and_buffer(patch.out(), old_side.blob.get(), old_path, new_bytes, new_size,
                                                  new_path, &opts)));
  } else {
    TRY_VOID(check(git_patch_from_buffers(patch.out(), nullptr, 0, old_path, new_bytes, new_size, new_path, &opts)));
  }
  return patch;
}

struct SideFile {
  bool present = false;
  std::uint32_t mode = 0;
  git_oid id{};
  const char* path = nullptr;
  bool valid_id = false;
};

class PatchMaker {
 public:
  PatchMaker(git_repository* repo, git_odb* odb, NewSide new_side, bool attributes)
      : repo_(repo),
        odb_(odb),
        new_side_(new_side),
        attributes_(attributes),
        root_(workdir(repo).value_or(std::filesystem::path())),
        root_fd_(root_.empty() ? os::Descriptor()
                               : os::open(root_.c_str(), O_RDONLY | O_DIRECTORY).value_or(os::Descriptor())) {}

  Result<PatchSection> section(const SideFile& old_file, const SideFile& new_file) {
    PatchSection s;
    s.old_path = old_file.path != nullptr ? old_file.path : new_file.path;
    s.new_path = new_file.path != nullptr ? new_file.path : old_file.path;
    s.old_mode = old_file.present ? old_file.mode : 0;
    s.new_mode = new_file.present ? new_file.mode : 0;
    if (old_file.present) s.old_id = old_file.id;

    auto contents = std::make_shared<std::pair<Content, Content>>();
    auto& [old_side, new_side] = *contents;
    if (old_file.present) old_side = TRY(blob_side(repo_, odb_, old_file.id));
    // The id of a side read from the working tree is still to be worked out.
    bool new_id_known = true;
    if (new_file.present) {
      if (new_side_ == NewSide::Tree) {
        s.new_id = new_file.id;
        new_side = TRY(blob_side(repo_, odb_, new_file.id));
      } else {
        new_side = TRY(working_tree_content(new_file, s.new_id, new_id_known));
      }
    }
    if (old_side.too_large || new_side.too_large) {
      s.too_large = true;
      s.binary = true;
      if (!new_id_known && !new_side.too_large) TRY_VOID(hash_side(new_side, s.new_id));
      return s;
    }
    s.patch = TRY(patch_of(repo_, attributes_, old_side, new_side, s.old_path.c_str(), s.new_path.c_str()));
    s.contents = std::move(contents);
    const git_diff_delta* delta = git_patch_get_delta(s.patch.get());
    s.binary = (delta->flags & GIT_DIFF_FLAG_BINARY) != 0;
    if (!new_id_known) {
      // The patch hashed the side as a blob already.
      if ((delta->new_file.flags & GIT_DIFF_FLAG_VALID_ID) != 0) {
        s.new_id = delta->new_file.id;
      } else {
        TRY_VOID(hash_side(new_side, s.new_id));
      }
    }
    return s;
  }

 private:
  // The working-tree side. When the diff already knows its id and the
  // object database holds that blob (the file matches the index), the blob
  // is the same content and nothing is read from the working tree.
  Result<Content> working_tree_content(const SideFile& file, git_oid& id, bool& id_known) {
    if (file.valid_id && !is_zero(file.id) && git_odb_exists(odb_, &file.id) != 0) {
      id = file.id;
      id_known = true;
      return blob_side(repo_, odb_, file.id);
    }
    id_known = false;
    return working_tree_side(repo_, root_, root_fd_.get(), file.path, attributes_);
  }

  static Result<void> hash_side(const Content& side, git_oid& id) {
    return check(git_odb_hash(&id, side.bytes.data(), side.bytes.size(), GIT_OBJECT_BLOB));
  }

  git_repository* repo_;
  git_odb* odb_;
  NewSide new_side_;
  bool attributes_;
  std::filesystem::path root_;
  os::Descriptor root_fd_;  // the working tree's folder; none when it cannot be opened
};

SideFile side_of(const git_diff_file& file) {
  SideFile side;
  side.present = file.mode != 0;
  side.mode = file.mode;
  side.id = file.id;
  side.path = file.path;
  side.valid_id = (file.flags & GIT_DIFF_FLAG_VALID_ID) != 0;
  return side;
}

// A submodule's sides are commits, not files: libgit2 renders them itself
// without reading any working-tree file.
Result<PatchSection> submodule_section(const DiffParts& diff, std::size_t index) {
  PatchSection s;
  const auto [part, in_part] = diff.locate(index);
  TRY_VOID(check(git_patch_from_diff(s.patch.out(), part, in_part)));
  const git_diff_delta* delta = git_patch_get_delta(s.patch.get());
  s.old_path = delta->old_file.path != nullptr ? delta->old_file.path : "";
  s.new_path = delta->new_file.path != nullptr ? delta->new_file.path : s.old_path;
  s.old_mode = delta->old_file.mode;
  s.new_mode = delta->new_file.mode;
  s.old_id = delta->old_file.id;
  s.new_id = delta->new_file.id;
  s.binary = (delta->flags & GIT_DIFF_FLAG_BINARY) != 0;
  return s;
}

// git's quoting of a path in patch headers: plain when it holds only
// printable ASCII other than `"` and `\`, otherwise in double quotes with C
// escapes and octal bytes.
std::string header_path(std::string_view prefix, std::string_view path) {
  std::string plain(prefix);
  plain.append(path);
  bool needs_quotes = false;
  for (const char c : plain) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || u < ' ' || u > '~') {
      needs_quotes = true;
      break;
    }
  }
  if (!needs_quotes) return plain;
  static constexpr char kEscapes[] = {'a', 'b', 't', 'n', 'v', 'f', 'r'};
  std::string quoted = "\"";
  for (const char c : plain) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted.push_back('\\');
      quoted.push_back(c);
    } else if (u >= '\a' && u <= '\r') {
      quoted.push_back('\\');
      quoted.push_back(kEscapes[u - '\a']);
    } else if (u < ' ' || u > '~') {
      quoted += fmt::format("\\{:03o}", u);
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('"');
  return quoted;
}

std::string short_id(const git_oid& id, int length) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, static_cast<std::size_t>(length) + 1, &id);
  return buf;
}

void append_valid(std::string& out, std::string_view bytes) {
  if (utils::is_valid_utf8(bytes)) {
    out.append(bytes);
  } else {
    out.append(utils::to_valid_utf8(bytes));
  }
}

int collect_binary_data(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload) {
  if (line->origin == GIT_DIFF_LINE_BINARY) {
    static_cast<std::string*>(payload)->append(line->content, line->content_len);
  }
  return 0;
}

bool is_end_of_file_marker(char origin) {
  return origin == GIT_DIFF_LINE_CONTEXT_EOFNL || origin == GIT_DIFF_LINE_ADD_EOFNL ||
         origin == GIT_DIFF_LINE_DEL_EOFNL;
}

bool present(const std::filesystem::path& p) { return os::lstat(p.c_str()).has_value(); }

// Whether any attribute can apply to the files of the diff: a line-ending
// conversion in the configuration, or an attributes file (the system's, the
// user's, the repository's own, or a ".gitattributes" in the working tree or
// the index in any folder on the way to a changed file). Mostly there is
// none, and the per-file lookups of filters and diff drivers (each a dozen
// file-system calls) are skipped, with the same result.
Result<bool> attributes_may_apply(git_repository* repo, const DiffParts& diff,
                                  const std::vector<std::size_t>& file_deltas) {
  if (file_deltas.empty()) return false;
  {
    Handle<git_config, git_config_free> config;
    TRY_VOID(check(git_repository_config_snapshot(config.out(), repo)));
    const char* value = nullptr;
    for (const char* name : {"core.autocrlf", "core.attributesfile"}) {
      if (git_config_get_string(&value, config.get(), name) == 0 && std::string_view(value) != "false") return true;
    }
  }
  if (present(std::filesystem::path(git_repository_path(repo)) / "info" / "attributes")) return true;
  for (const auto& [level, name] :
       {std::pair{GIT_CONFIG_LEVEL_SYSTEM, "gitattributes"}, std::pair{GIT_CONFIG_LEVEL_XDG, "attributes"}}) {
    Buf dirs;
    if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, dirs.get()) < 0) return true;
    std::string_view list = dirs.view();
    while (!list.empty()) {
      const std::size_t sep = list.find(GIT_PATH_LIST_SEPARATOR);
      const std::string_view dir = list.substr(0, sep);
      if (!dir.empty() && present(std::filesystem::path(dir) / name)) return true;
      list = sep == std::string_view::npos ? std::string_view() : list.substr(sep + 1);
    }
  }
  const auto root = workdir(repo);
  Index index;
  if (git_repository_index(index.out(), repo) < 0) return true;
  // The folders on the way to each path (with their "/"); paths come in
  // order, so a path mostly lies in the folder of the one before and adds
  // nothing.
  std::unordered_set<std::string_view> folders{""};
  std::string_view last_folder;
  for (std::size_t i : file_deltas) {
    const git_diff_delta* delta = diff.delta(i);
    for (const char* path : {delta->old_file.path, delta->new_file.path}) {
      if (path == nullptr) continue;
      const std::string_view p(path);
      const std::string_view folder = p.substr(0, p.rfind('/') + 1);
      if (folder == last_folder) continue;
      last_folder = folder;
      for (std::size_t slash = p.find('/'); slash != std::string_view::npos; slash = p.find('/', slash + 1)) {
        folders.insert(p.substr(0, slash + 1));
      }
    }
  }
  for (const std::string_view folder : folders) {
    const std::string file = std::string(folder) + ".gitattributes";
    if (git_index_get_bypath(index.get(), file.c_str(), 0) != nullptr) return true;
    if (root && present(*root / file)) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<DeltaPatch>> compute_patches(git_repository* repo, const DiffParts& diff, NewSide new_side,
                                                const DeltaDone& done, unsigned max_threads) {
  if (max_threads == 0) max_threads = utils::hardware_threads();
  const std::size_t n = diff.num_deltas();
  std::vector<DeltaPatch> patches(n);
  std::vector<std::size_t> file_deltas;  // deltas with file contents to read
  std::vector<std::size_t> other_deltas;
  // Each delta's key as text: its path's bytes when they are UTF-8 (nearly
  // always), else their text in `converted`. The deltas' own strings are
  // made on the thread that computes their sections, which mostly frees them
  // there too.
  std::vector<std::string_view> keys(n);
  std::deque<std::string> converted;
  for (std::size_t i = 0; i < n; ++i) {
    const git_diff_delta* delta = diff.delta(i);
    const char* key_path = delta->new_file.path != nullptr ? delta->new_file.path : delta->old_file.path;
    if (key_path != nullptr) {
      keys[i] = key_path;
      if (!utils::is_valid_utf8(keys[i])) keys[i] = converted.emplace_back(path_text(key_path));
    }
    switch (delta->status) {
      case GIT_DELTA_UNMODIFIED:
      case GIT_DELTA_IGNORED:
      case GIT_DELTA_UNREADABLE:
        other_deltas.push_back(i);
        continue;
      default:
        break;
    }
    const std::uint32_t old_mode = delta->old_file.mode;
    const std::uint32_t new_mode = delta->new_file.mode;
    if (old_mode == GIT_FILEMODE_TREE || new_mode == GIT_FILEMODE_TREE) {  // a folder (nested repository)
      other_deltas.push_back(i);
      continue;
    }
    if (old_mode == GIT_FILEMODE_COMMIT || new_mode == GIT_FILEMODE_COMMIT) {
      patches[i].sections.push_back(TRY(submodule_section(diff, i)));
      other_deltas.push_back(i);
      continue;
    }
    file_deltas.push_back(i);
  }
  // The deltas come sorted by their old paths, and a key is mostly its
  // delta's old path: when the keys are in order, the deltas of one key
  // stand together.
  if (std::is_sorted(keys.begin(), keys.end())) {
    for (std::size_t i = 1; i < n; ++i) {
      if (keys[i] == keys[i - 1]) patches[i].key_shared = patches[i - 1].key_shared = true;
    }
  } else {
    std::unordered_map<std::string_view, std::size_t> first_of_key;
    first_of_key.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto [it, inserted] = first_of_key.try_emplace(keys[i], i);
      if (!inserted) patches[i].key_shared = patches[it->second].key_shared = true;
    }
  }
  // A delta's status, paths and key (the key is the new path's text when
  // there is a new path, and mostly both sides have one path).
  const auto name = [&](std::size_t i) {
    const git_diff_delta* delta = diff.delta(i);
    DeltaPatch& dp = patches[i];
    dp.status = delta->status;
    dp.key = keys[i];
    if (delta->new_file.path != nullptr) dp.new_path = dp.key;
    if (delta->old_file.path != nullptr) {
      const bool same = dp.new_path && std::strcmp(delta->old_file.path, delta->new_file.path) == 0;
      dp.old_path = same ? *dp.new_path : path_text(delta->old_file.path);
    }
  };
  for (std::size_t i : other_deltas) {
    name(i);
    if (done) done(i, 0, patches[i]);
  }

  const bool attributes = TRY(attributes_may_apply(repo, diff, file_deltas));

  // Reading and diffing the files is spread over threads, each with a
  // repository handle of its own (libgit2's handles are not shared between
  // threads); the first error stops the others.
  std::stop_source failed;
  std::mutex error_mu;
  std::optional<Error> first_error;
  auto record = [&](Error error) {
    std::lock_guard lock(error_mu);
    if (!first_error) first_error = std::move(error);
    failed.request_stop();
  };
  struct ThreadState {
    Odb odb;
    std::optional<PatchMaker> maker;
  };
  const utils::ParallelFor how{.name = "git-patches",
                               .min_items = kParallelFiles,
                               .max_threads = static_cast<unsigned>(
                                   std::clamp<std::size_t>(file_deltas.size() / kFilesPerThread, 1, max_threads)),
                               .stop = failed.get_token()};
  const unsigned threads = utils::thread_count(file_deltas.size(), how);
  RepositoryPerThread repos(repo, threads);
  std::vector<ThreadState> states(threads);
  // The thread's patch maker, made on its first file.
  auto maker_of = [&](ThreadState& state, unsigned thread) -> Result<PatchMaker*> {
    if (state.maker) return &*state.maker;
    git_repository* own = TRY(repos.get(thread));
    TRY_VOID(check(git_repository_odb(state.odb.out(), own)));
    return &state.maker.emplace(own, state.odb.get(), new_side, attributes);
  };
  utils::parallel_for(file_deltas.size(), how, [&](std::size_t k, unsigned thread) {
    auto made = maker_of(states[thread], thread);
    if (!made) return record(std::move(made.error()));
    PatchMaker& maker = **made;
    const std::size_t i = file_deltas[k];
    name(i);
    const git_diff_delta* delta = diff.delta(i);
    const SideFile old_file = side_of(delta->old_file);
    const SideFile new_file = side_of(delta->new_file);
    std::vector<PatchSection>& sections = patches[i].sections;
    const bool type_changed = old_file.present && new_file.present &&
                              (old_file.mode == GIT_FILEMODE_LINK) != (new_file.mode == GIT_FILEMODE_LINK);
    if (delta->status == GIT_DELTA_TYPECHANGE || type_changed) {
      // git shows the old file's removal and the new one's addition.
      auto removal = maker.section(old_file, SideFile{.path = old_file.path});
      if (!removal) return record(std::move(removal.error()));
      auto addition = maker.section(SideFile{.path = new_file.path}, new_file);
      if (!addition) return record(std::move(addition.error()));
      sections.push_back(std::move(*removal));
      sections.push_back(std::move(*addition));
    } else {
      auto section = maker.section(old_file, new_file);
      if (!section) return record(std::move(section.error()));
      sections.push_back(std::move(*section));
    }
    if (done) done(i, thread, patches[i]);
  });
  if (first_error) return fail(std::move(*first_error));
  return patches;
}

void append_patch_text(std::string& out, const PatchSection& s, int abbrev) {
  const bool same_content = !s.too_large && s.old_mode != 0 && s.new_mode != 0 &&
                            git_oid_equal(&s.old_id, &s.new_id) != 0 && s.old_mode != GIT_FILEMODE_COMMIT &&
                            s.new_mode != GIT_FILEMODE_COMMIT;
  if (same_content && s.old_mode == s.new_mode) return;
  const std::string a = header_path("a/", s.old_path);
  const std::string b = header_path("b/", s.new_path);
  auto to = std::back_inserter(out);
  fmt::format_to(to, "diff --git {} {}\n", a, b);
  if (same_content) {
    fmt::format_to(to, "old mode {:o}\nnew mode {:o}\n", s.old_mode, s.new_mode);
    return;
  }
  // A binary patch names its objects in full, so that it can be applied.
  const int id_length = s.binary && !s.too_large ? GIT_OID_HEXSZ : abbrev;
  const std::string old_id = short_id(s.old_id, id_length);
  const std::string new_id = short_id(s.new_id, id_length);
  if (s.old_mode == s.new_mode) {
    fmt::format_to(to, "index {}..{} {:o}\n", old_id, new_id, s.old_mode);
  } else if (s.old_mode == 0) {
    fmt::format_to(to, "new file mode {:o}\nindex {}..{}\n", s.new_mode, old_id, new_id);
  } else if (s.new_mode == 0) {
    fmt::format_to(to, "deleted file mode {:o}\nindex {}..{}\n", s.old_mode, old_id, new_id);
  } else {
    fmt::format_to(to, "old mode {:o}\nnew mode {:o}\nindex {}..{}\n", s.old_mode, s.new_mode, old_id, new_id);
  }
  const std::string_view old_name = s.old_mode == 0 ? std::string_view("/dev/null") : std::string_view(a);
  const std::string_view new_name = s.new_mode == 0 ? std::string_view("/dev/null") : std::string_view(b);
  if (s.too_large) {
    fmt::format_to(to, "Binary files {} and {} differ\n", old_name, new_name);
    return;
  }
  if (s.binary) {
    git_patch_print(s.patch.get(), collect_binary_data, &out);
    return;
  }
  fmt::format_to(to, "--- {}\n+++ {}\n", old_name, new_name);
  const std::size_t hunks = git_patch_num_hunks(s.patch.get());
  for (std::size_t h = 0; h < hunks; ++h) {
    const git_diff_hunk* hunk = nullptr;
    std::size_t lines = 0;
    if (git_patch_get_hunk(&hunk, &lines, s.patch.get(), h) < 0) continue;
    out.append(hunk->header, hunk->header_len);
    for (std::size_t l = 0; l < lines; ++l) {
      const git_diff_line* line = nullptr;
      if (git_patch_get_line_in_hunk(&line, s.patch.get(), h, l) < 0) continue;
      switch (line->origin) {
        case GIT_DIFF_LINE_ADDITION:
        case GIT_DIFF_LINE_DELETION:
        case GIT_DIFF_LINE_CONTEXT:
          out.push_back(line->origin);
          break;
        default:
          if (!is_end_of_file_marker(line->origin)) out.push_back(' ');
          break;
      }
      append_valid(out, std::string_view(line->content, line->content_len));
    }
  }
}

LineTotals line_totals(const DeltaPatch& dp) {
  LineTotals totals;
  for (const auto& s : dp.sections) {
    if (s.binary || !s.patch) continue;
    std::size_t context = 0;
    std::size_t additions = 0;
    std::size_t deletions = 0;
    if (git_patch_line_stats(&context, &additions, &deletions, s.patch.get()) < 0) continue;
    totals.additions += additions;
    totals.deletions += deletions;
  }
  return totals;
}

LineTotals line_totals(const std::vector<DeltaPatch>& patches) {
  LineTotals totals;
  for (const auto& dp : patches) {
    const LineTotals own = line_totals(dp);
    totals.additions += own.additions;
    totals.deletions += own.deletions;
  }
  return totals;
}

std::string patch_text(const std::vector<DeltaPatch>& patches, int abbrev) {
  std::vector<std::string> texts(patches.size());
  utils::parallel_for(patches.size(), {.name = "git-patch-text", .min_items = kParallelFiles}, [&](std::size_t i) {
    for (const PatchSection& section : patches[i].sections) append_patch_text(texts[i], section, abbrev);
  });
  std::size_t total = 0;
  for (const auto& t : texts) total += t.size();
  std::string out;
  out.reserve(total);
  for (const auto& t : texts) out += t;
  return out;
}

namespace {

// The text of one file's change, built hunk by hunk with our own headers.
struct Accumulator {
  std::string text;
  bool has_hunk = false;
  int old_start = 0;
  int new_start = 0;
  std::size_t count = 0;
  bool binary = false;
  bool started = false;  // a section of the file has been seen
};

void accumulate(Accumulator& acc, const DeltaPatch& dp) {
  for (const auto& s : dp.sections) {
    if (!acc.started) {
      acc.started = true;
      acc.binary = s.binary;
    }
    if (s.binary || !s.patch) continue;
    const std::size_t hunks = git_patch_num_hunks(s.patch.get());
    for (std::size_t h = 0; h < hunks; ++h) {
      const git_diff_hunk* hunk = nullptr;
      std::size_t lines = 0;
      if (git_patch_get_hunk(&hunk, &lines, s.patch.get(), h) < 0) continue;
      if (!acc.has_hunk || hunk->old_start != acc.old_start || hunk->new_start != acc.new_start) {
        acc.has_hunk = true;
        acc.old_start = hunk->old_start;
        acc.new_start = hunk->new_start;
        fmt::format_to(std::back_inserter(acc.text), "@@ -{},{} +{},{} @@\n", hunk->old_start, hunk->old_lines,
                       hunk->new_start, hunk->new_lines);
      }
      for (std::size_t l = 0; l < lines; ++l) {
        const git_diff_line* line = nullptr;
        if (git_patch_get_line_in_hunk(&line, s.patch.get(), h, l) < 0) continue;
        const std::string_view content(line->content, line->content_len);
        if (is_end_of_file_marker(line->origin)) {
          // "\ No newline at end of file" on a line of its own, as git
          // writes it: the changed last line stays apart from the next.
          acc.text.append(content);
          continue;
        }
        switch (line->origin) {
          case GIT_DIFF_LINE_ADDITION:
          case GIT_DIFF_LINE_DELETION:
            acc.text.push_back(line->origin);
            ++acc.count;
            break;
          default:
            acc.text.push_back(' ');
            break;
        }
        // The bytes as they are: the change hash tells apart edits that
        // differ only in bytes that are not UTF-8.
        acc.text.append(content);
      }
    }
  }
}

// The file diff of an accumulated text; none when it printed nothing, has
// nothing but a header or must not become a change record.
std::optional<FileDiff> finish(Accumulator acc, const DeltaPatch& dp) {
  if (!acc.started) return std::nullopt;                     // the file printed nothing
  if (acc.text.empty() && !acc.binary) return std::nullopt;  // nothing but a header: no change to record
  if (is_sensitive_or_opaque(dp.key, acc.text, acc.binary)) return std::nullopt;
  FileDiff fd;
  fd.old_path = dp.old_path;
  fd.new_path = dp.new_path;
  fd.diff = std::move(acc.text);
  fd.line_count = acc.count;
  return fd;
}

}  // namespace

std::optional<FileDiff> file_diff_of(const DeltaPatch& delta) {
  Accumulator acc;
  accumulate(acc, delta);
  return finish(std::move(acc), delta);
}

std::vector<std::pair<std::size_t, FileDiff>> shared_key_file_diffs(const std::vector<DeltaPatch>& patches) {
  // One accumulator per shared key: its deltas' sections in delta order make
  // one text, shown at the key's first delta.
  std::unordered_map<std::string_view, std::pair<std::size_t, Accumulator>> shared;
  std::vector<std::size_t> firsts;
  for (std::size_t i = 0; i < patches.size(); ++i) {
    if (!patches[i].key_shared) continue;
    const auto [it, inserted] = shared.try_emplace(patches[i].key, i, Accumulator{});
    if (inserted) firsts.push_back(i);
    accumulate(it->second.second, patches[i]);
  }
  std::vector<std::pair<std::size_t, FileDiff>> result;
  for (std::size_t i : firsts) {
    auto fd = finish(std::move(shared.at(patches[i].key).second), patches[i]);
    if (fd) result.emplace_back(i, std::move(*fd));
  }
  return result;
}

std::vector<FileDiff> file_diffs_of(const std::vector<DeltaPatch>& patches) {
  // A key of one delta only (nearly every file) has its text built on any
  // thread; the keys of several deltas share one text, shown once.
  const std::size_t n = patches.size();
  std::vector<std::optional<FileDiff>> by_delta(n);
  utils::parallel_for(n, {.name = "git-file-diffs", .min_items = kParallelFiles}, [&](std::size_t i) {
    if (!patches[i].key_shared) by_delta[i] = file_diff_of(patches[i]);
  });
  for (auto& [i, fd] : shared_key_file_diffs(patches)) by_delta[i] = std::move(fd);
  std::vector<FileDiff> result;
  for (auto& fd : by_delta) {
    if (fd) result.push_back(std::move(*fd));
  }
  return result;
}

int id_abbrev(git_repository* repo) {
  Handle<git_config, git_config_free> config;
  if (git_repository_config_snapshot(config.out(), repo) < 0) return kDefaultAbbrev;
  std::int32_t value = 0;
  if (git_config_get_int32(&value, config.get(), "core.abbrev") == 0 && value >= 4 && value <= GIT_OID_HEXSZ) {
    return value;
  }
  return kDefaultAbbrev;
}

}  // namespace ravlin::git
