/*
 * Turns a repository reference or a zip archive into files in a destination directory.
 * parse_repo_ref reads the text the user typed into a RepoRef, and materialize_repo clones that
 * RepoRef with libgit2, using a token when the token source yields one. resolve_subdir then maps a
 * subdirectory name to a real path inside a tree that already exists on disk. extract_zip is the
 * other route: it checks the complete entry list before it writes anything, unpacks entry by entry
 * under a running byte limit, and fills the template placeholders last.
 */
#include "bootstrap/import.hpp"

#include <git2.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "bootstrap/default_config.hpp"
#include "bootstrap/templates.hpp"
#include "git/auth.hpp"
#include "git/libgit2.hpp"
#include "git/remote.hpp"
#include "git/url.hpp"
#include "logging/log.hpp"
#include "os/files.hpp"
#include "utils/lexical_path.hpp"
#include "utils/text.hpp"

namespace ravlin::bootstrap::import {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "ravlin::bootstrap::import";
constexpr std::string_view kExpectedRef = "Expected a repository reference like 'owner/repo'";
constexpr std::string_view kGithubPrefix = "github:";
constexpr std::string_view kGithubSsh = "git@github.com:";

// Slashes go from both ends, however many there are, so "/owner/repo/" and "owner/repo" split into
// the same two parts.
std::string_view trim_slashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// The whole name must match after lowercasing: "GitHub.com" counts, while a subdomain other than
// "www" is treated like a foreign host and gets generic_rule.
bool is_github_host(std::string_view host) {
  const std::string h = git::url::lower(host);
  return h == "github.com" || h == "www.github.com";
}

// Plain ASCII ranges keep the answer independent of the locale. Both names go unescaped into the
// clone URL of a short form, so characters such as "/", "@" or "%" must be refused here.
bool valid_name_part(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The suffix is removed once: "tool.git" becomes "tool" and "a.git.git" becomes "a.git". The bare
// name ".git" becomes empty, which valid_name_part then rejects.
std::string_view strip_git_suffix(std::string_view name) {
  if (name.size() > 3 && name.ends_with(".git")) name.remove_suffix(4);
  return name;
}

struct OwnerRepo {
  std::string owner;
  std::string repo;
};

// owner/name exactly.
std::optional<OwnerRepo> github_rule(std::string_view path) {
  // A longer path is refused and not cut down, so the address of a page inside a repository, such
  // as "owner/repo/tree/main", does not pass for the repository.
  const auto parts = utils::split(path, '/');
  if (parts.size() != 2) return std::nullopt;
  return OwnerRepo{std::string(parts[0]), std::string(strip_git_suffix(parts[1]))};
}

// The last two segments.
std::optional<OwnerRepo> generic_rule(std::string_view path) {
  // Other hosts may nest groups: "group/sub/tool.git" gives owner "sub" and repo "tool". Nothing
  // is lost for the clone, because parse_repo_ref keeps the complete URL for these forms.
  const auto parts = utils::split(path, '/');
  if (parts.size() < 2) return std::nullopt;
  return OwnerRepo{std::string(parts[parts.size() - 2]), std::string(strip_git_suffix(parts.back()))};
}

// A GitHub host name and "/" at the start of a short form, removed.
std::optional<std::string_view> without_github_host(std::string_view s) {
  for (std::string_view prefix : {"github.com/", "www.github.com/"}) {
    if (s.starts_with(prefix)) return s.substr(prefix.size());
  }
  return std::nullopt;
}

// Replaces every occurrence of the secrets in a text meant for a log line or
// an error: the clone URL as written (it may carry user information) and the
// token.
std::string scrub(std::string text, const std::string& clone_url, const std::optional<std::string>& token) {
  // The URL is replaced before the token. If the token is part of the URL, starring it first would
  // change the text, and the search for the whole URL would no longer find it.
  const std::string safe_url = git::auth::sanitize_clone_url_for_logs(clone_url);
  if (!clone_url.empty() && clone_url != safe_url) text = templates::replace_all(text, clone_url, safe_url);
  if (token && !token->empty()) text = templates::replace_all(text, *token, "***");
  return text;
}

// Codes without a case of their own fall to "GenericError". materialize_repo prints the number
// beside the name in its combined text, so such codes can still be told apart there.
const char* error_code_name(int code) {
  switch (code) {
    case GIT_OK:
      return "GenericError";
    case GIT_ENOTFOUND:
      return "NotFound";
    case GIT_EEXISTS:
      return "Exists";
    case GIT_EAMBIGUOUS:
      return "Ambiguous";
    case GIT_EBUFS:
      return "BufSize";
    case GIT_EUSER:
      return "User";
    case GIT_EBAREREPO:
      return "BareRepo";
    case GIT_EUNBORNBRANCH:
      return "UnbornBranch";
    case GIT_EUNMERGED:
      return "Unmerged";
    case GIT_ENONFASTFORWARD:
      return "NotFastForward";
    case GIT_EINVALIDSPEC:
      return "InvalidSpec";
    case GIT_ECONFLICT:
      return "Conflict";
    case GIT_ELOCKED:
      return "Locked";
    case GIT_EMODIFIED:
      return "Modified";
    case GIT_EAUTH:
      return "Auth";
    case GIT_ECERTIFICATE:
      return "Certificate";
    case GIT_EAPPLIED:
      return "Applied";
    case GIT_EPEEL:
      return "Peel";
    case GIT_EEOF:
      return "Eof";
    case GIT_EINVALID:
      return "Invalid";
    case GIT_EUNCOMMITTED:
      return "Uncommitted";
    case GIT_EDIRECTORY:
      return "Directory";
    case GIT_EMERGECONFLICT:
      return "MergeConflict";
    default:
      return "GenericError";
  }
}

// The position in the table is libgit2's class number, for example 12 for "Net", so an entry may
// only be added at the end or where libgit2 has the same number. A number outside the table gives
// "None".
const char* error_class_name(int klass) {
  static constexpr const char* kNames[] = {
      "None",       "NoMemory", "Os",       "Invalid",    "Reference", "Zlib",     "Repository", "Config", "Regex",
      "Odb",        "Index",    "Object",   "Net",        "Tag",       "Tree",     "Indexer",    "Ssl",    "Submodule",
      "Thread",     "Stash",    "Checkout", "FetchHead",  "Merge",     "Ssh",      "Filter",     "Revert", "Callback",
      "CherryPick", "Describe", "Rebase",   "Filesystem", "Patch",     "Worktree", "Sha1",       "Http",   "Internal"};
  if (klass >= 0 && static_cast<std::size_t>(klass) < std::size(kNames)) return kNames[klass];
  return "None";
}

// Leading "./" pairs removed.
std::string_view without_dot_slash(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  return name;
}

// Without a slash, find returns npos and substr takes the whole name. A name that starts with "/"
// gives an empty segment, which extract_zip reads as "no common folder".
std::string first_segment(std::string_view name) { return std::string(name.substr(0, name.find('/'))); }

// True when a component of the name is a ".git" folder in any spelling a
// Mac or Windows file system takes for it: a repository's metadata (its
// configuration can name commands that git and Nix run), which an archive
// never brings along.
bool is_git_metadata(std::string_view name) { return utils::reaches_git_folder(fs::path(std::string(name))); }

// zip_discard closes the archive without writing anything back, which suits an archive that is
// only read.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The text from zip_error_strerror belongs to the error object, so it is copied into a string
// before zip_error_fini releases it.
std::string zip_error_text(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

// Creates the directories of `rel` below `root` one by one. An existing
// component must be a real directory: a symbolic link is never followed, so
// nothing is written outside the destination.
Result<void> create_dirs_below(const fs::path& root, const fs::path& rel) {
  fs::path current = root;
  // An empty `rel`, which is the parent of a top-level file, runs the loop zero times and
  // succeeds. `root` itself is taken as given and is not examined.
  for (const auto& part : rel) {
    current /= part;
    // lstat describes the link itself; stat would report the directory a link points to, and the
    // S_ISDIR test would let it through.
    const auto st = os::lstat(current.c_str());
    if (st) {
      if (S_ISDIR(st->st_mode)) continue;
      const char* why = S_ISLNK(st->st_mode) ? "refusing to follow a symbolic link" : "not a directory";
      return fail(Error(why).add_context(fmt::format("failed to create {}", current.string())));
    }
    const auto failed = [&](os::Errno err) {
      return fail(Error(os_error_text(err)).add_context(fmt::format("failed to create {}", current.string())));
    };
    // Only "does not exist" leads on to mkdir. Other lstat errors, such as a lack of permission,
    // are reported for the component where they occurred.
    if (st.error().code != ENOENT) return failed(st.error());
    if (auto made = os::mkdir(current.c_str(), 0755); !made && made.error().code != EEXIST) return failed(made.error());
  }
  return {};
}

}  // namespace

Result<void> validate_subdir(std::string_view subdir) {
  if (subdir.starts_with('/')) return fail("Subdirectory must be relative");
  // Names only: read back, the path is the text as written (no empty or "."
  // component dropped), and none of its names is "..".
  const utils::LexicalPath path = utils::read_lexically(subdir, utils::DotDot::Keep);
  // For "a//b" the components join to "a/b", which differs from the input, so it is rejected. An
  // empty text has no components and is rejected as well.
  const bool names_only = !path.components.empty() && path.joined() == subdir &&
                          std::ranges::find(path.components, "..") == path.components.end();
  if (!names_only) return fail("Invalid subdirectory '{}'", subdir);
  return {};
}

Result<fs::path> resolve_subdir(const fs::path& root, std::string_view subdir) {
  TRY_VOID(validate_subdir(subdir));
  std::error_code ec;
  // Both paths are made canonical, so they can be compared after symbolic links are resolved.
  // canonical also fails for a path that does not exist, which makes a missing subdirectory an
  // error here.
  const fs::path base = fs::canonical(root, ec);
  if (ec) return fail("Invalid subdirectory '{}': {}", subdir, os_error_text(ec.value()));
  const fs::path resolved = fs::canonical(base / fs::path(std::string(subdir)), ec);
  if (ec) return fail("Invalid subdirectory '{}': {}", subdir, os_error_text(ec.value()));
  // validate_subdir sees only the text; this test catches a link within the tree that leads out of
  // it. Comparing whole components matters: "/tmp/ab" begins with the characters of "/tmp/a" but
  // does not lie inside it.
  if (!utils::begins_with_components(resolved, base)) return fail("Invalid subdirectory '{}'", subdir);
  return resolved;
}

// Works in order: the query parameters, then owner and repository name, then the clone URL. The
// form of the text before "?" decides which naming rule applies and whether the URL is kept or
// built.
Result<RepoRef> parse_repo_ref(std::string_view input) {
  std::string_view text = utils::trim_unicode(input);
  if (text.empty()) return fail("Repository reference is required");

  // Everything after "github:" is a short form, whatever it looks like.
  const bool github_short = text.starts_with(kGithubPrefix);
  if (github_short) {
    text.remove_prefix(kGithubPrefix.size());
    // Only the part before "?" is counted, so the slash in "github:a/b?ref=feature/x" does no
    // harm, while "github:a/b/main" has three parts and gets the message that names the right
    // spelling.
    const auto before_query = text.substr(0, text.find('?'));
    if (utils::split(trim_slashes(before_query), '/').size() > 2) {
      return fail("'github:owner/repo/<ref>' is not supported; use 'github:owner/repo?ref=<ref>' instead");
    }
  }

  RepoRef ref;
  const auto q = text.find('?');
  // Without a "?", q is npos and the base is the whole text.
  const std::string_view base = text.substr(0, q);
  if (q != std::string_view::npos) {
    for (auto piece : utils::split(text.substr(q + 1), '&')) {
      // Empty pieces are passed over, so a trailing "?" or a doubled "&" is accepted.
      if (piece.empty()) continue;
      // The first "=" divides key and value, so "ref=a=b" gives the value "a=b". Values are taken
      // literally, without percent-decoding.
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) return fail("Invalid query parameter '{}'", piece);
      const auto key = piece.substr(0, eq);
      const auto value = piece.substr(eq + 1);
      if (value.empty()) return fail("Query parameter '{}' must not be empty", key);
      if (key == "ref") {
        if (ref.git_ref) return fail("'ref' specified more than once");
        ref.git_ref = std::string(value);
      } else if (key == "dir") {
        // Checking the text now rejects a bad subdirectory before anything is cloned; whether it
        // exists can only be tested later, by resolve_subdir.
        TRY_VOID(validate_subdir(value));
        if (ref.subdir) return fail("'dir' specified more than once");
        ref.subdir = std::string(value);
      } else {
        return fail("Unsupported repository query parameter '{}'", key);
      }
    }
  }

  std::optional<OwnerRepo> names;
  bool short_form = false;
  if (!github_short && (base.starts_with("https://") || base.starts_with("http://") || base.starts_with("ssh://"))) {
    auto parsed = git::url::parse(base);
    if (!parsed) return fail("Invalid repository URL: '{}'", base);
    const std::string_view path = trim_slashes(parsed->path);
    names = is_github_host(parsed->host) ? github_rule(path) : generic_rule(path);
  } else if (!github_short && base.starts_with("git@") && base.find(':') != std::string_view::npos) {
    // In this form the path starts after the first colon: "git@host:team/tool.git" gives
    // "team/tool.git", hence owner "team" and repo "tool".
    const std::string_view path = trim_slashes(base.substr(base.find(':') + 1));
    names = base.starts_with(kGithubSsh) ? github_rule(path) : generic_rule(path);
  } else {
    short_form = true;
    if (auto rest = without_github_host(base)) {
      names = github_rule(*rest);
    } else {
      // generic_rule looks only at the last two segments, so a short form with too many still
      // passes here and is caught by the count further down.
      names = generic_rule(trim_slashes(base));
    }
  }
  // A path of the wrong shape and a name with a forbidden character end in the same message.
  if (!names || !valid_name_part(names->owner) || !valid_name_part(names->repo)) return fail(std::string(kExpectedRef));
  ref.owner = std::move(names->owner);
  ref.repo = std::move(names->repo);

  if (short_form) {
    // Exactly two segments may remain. For "x/a/b" the names would be "a" and "b", and without
    // this count the leading "x" would vanish silently and another repository would be cloned.
    const std::string_view rest = trim_slashes(without_github_host(base).value_or(base));
    if (utils::split(rest, '/').size() != 2) return fail("Expected a GitHub reference like 'owner/repo'");
    // Building the URL from the cleaned names makes "a/b", "github:a/b" and "github.com/a/b.git"
    // all yield the same one.
    ref.clone_url = fmt::format("https://github.com/{}/{}.git", ref.owner, ref.repo);
  } else {
    // `base` excludes the query, so "ref" and "dir" do not reach the server as part of the
    // address.
    ref.clone_url = std::string(base);
  }
  return ref;
}

std::optional<CloneToken> request_clone_token(const CloneTokenSource* token_source, const RepoRef& ref) {
  // A null pointer and an empty function both mean that no token source is set up.
  if (token_source == nullptr || !*token_source) return std::nullopt;
  // A token only ever travels over https.
  auto parsed = git::url::parse(ref.clone_url);
  if (!git::auth::is_github_clone_url(ref.clone_url) || !parsed || parsed->scheme != "https") return std::nullopt;
  auto token = (*token_source)(ref.owner, ref.repo);
  // A failed request is no error for the caller: the clone goes ahead without a token and may
  // still succeed, for instance for a public repository.
  if (!token) {
    logging::warn(
        kLogTarget,
        "Could not retrieve a GitHub App clone token for {}/{}; falling back to configured git credentials: {}",
        ref.owner, ref.repo, token.error());
    return std::nullopt;
  }
  return std::move(*token);
}

Result<void> materialize_repo(const CloneTokenSource* token_source, const RepoRef& ref, const fs::path& destination) {
  std::error_code ec;
  // symlink_status does not follow links, so a link at the destination is refused as "not a
  // directory" even when it points to one.
  const fs::file_status st = fs::symlink_status(destination, ec);
  if (!ec && fs::exists(st)) {
    if (!fs::is_directory(st)) return fail("destination exists and is not a directory: {}", destination.string());
    fs::directory_iterator it(destination, ec);
    if (ec)
      return fail(Error(os_error_text(ec.value())).add_context(fmt::format("failed to list {}", destination.string())));
    // A default-constructed iterator is the end, so equality means an empty directory, which is
    // accepted. A destination that does not exist skips this block and is left for git_clone to
    // create.
    if (it != fs::directory_iterator()) return fail("destination directory is not empty: {}", destination.string());
  }

  const std::optional<CloneToken> clone_token = request_clone_token(token_source, ref);
  // A URL that comes with the token takes precedence; an empty one falls back to the URL from the
  // reference.
  const std::string clone_url = clone_token && !clone_token->clone_url.empty() ? clone_token->clone_url : ref.clone_url;
  std::optional<std::string> token;
  if (clone_token) token = clone_token->token;
  const std::string safe_url = git::auth::sanitize_clone_url_for_logs(clone_url);
  logging::info(kLogTarget, "Cloning {} into {} at {}", safe_url, destination.string(),
                ref.git_ref.value_or("default branch"));

  // libgit2 has to be initialised before its other functions are called, so this comes ahead of
  // the option setup.
  git::ensure_libgit2();
  git::auth::FetchOptions fetch = git::auth::authenticated_fetch_options(token, clone_url);
  git_clone_options opts;
  git_clone_options_init(&opts, GIT_CLONE_OPTIONS_VERSION);
  // This copies the struct but not what its pointers refer to, so `fetch` has to stay alive until
  // git_clone returns. The same holds for the string in `ref` behind checkout_branch.
  opts.fetch_opts = *fetch.get();
  opts.remote_cb = git::remote::create_for_clone;
  // Left null, checkout_branch makes libgit2 check out the remote's default branch.
  if (ref.git_ref) opts.checkout_branch = ref.git_ref->c_str();
  git_repository* repo = nullptr;
  const int rc = git_clone(&repo, clone_url.c_str(), destination.c_str(), &opts);
  if (rc == 0) {
    git_repository_free(repo);
    return {};
  }
  // The error is read straight after the clone, because a later libgit2 call on this thread could
  // replace it. It may be null, in which case the class is 0 and the text is made from the return
  // code.
  const git_error* err = git_error_last();
  const int klass = err != nullptr ? err->klass : 0;
  const std::string message = scrub(err != nullptr && err->message != nullptr ? utils::to_valid_utf8(err->message)
                                                                              : fmt::format("libgit2 error {}", rc),
                                    clone_url, token);
  // The combined text with class and code goes to the log only; the caller gets the shorter
  // message.
  const std::string whole = fmt::format("{}; class={} ({}); code={} ({})", message, error_class_name(klass), klass,
                                        error_code_name(rc), rc);
  const std::string ref_debug = ref.git_ref ? fmt::format("Some({:?})", *ref.git_ref) : std::string("None");
  logging::error(kLogTarget,
                 "libgit2 clone failed: clone_url={}, destination={}, git_ref={}, libgit2_code={}, libgit2_class={}, "
                 "libgit2_message={}, error={}",
                 safe_url, destination.string(), ref_debug, error_code_name(rc), error_class_name(klass), message,
                 whole);
  return fail("failed to clone {}, detail = {}", safe_url, message);
}

// Trailing slashes go first, so the folder entry "__MACOSX/" matches the bare name, and an entry
// made of slashes alone counts as empty. "__MACOSX" matters only at the top, while ".DS_Store" and
// "Icon\r", files the macOS Finder leaves behind, are skipped at every depth.
bool should_skip_zip_entry(std::string_view name) {
  while (name.ends_with('/')) name.remove_suffix(1);
  if (name.empty() || name == "__MACOSX" || name.starts_with("__MACOSX/")) return true;
  for (auto piece : utils::split(name, '/')) {
    if (piece == ".DS_Store" || piece == "Icon\r") return true;
  }
  return false;
}

Result<void> extract_zip(const fs::path& archive, const fs::path& destination, const ZipLimits& limits) {
  auto fd = os::open(archive.c_str(), O_RDONLY);
  if (!fd)
    return fail(Error(os_error_text(fd.error())).add_context(fmt::format("failed to open zip {}", archive.string())));
  int zerr = 0;
  // zip_fdopen takes over the descriptor only when it succeeds. On failure `fd` still owns it and
  // closes it on return, which is why release comes after the null test.
  zip_t* raw = zip_fdopen(fd->get(), ZIP_RDONLY, &zerr);
  if (raw == nullptr) return fail(Error(zip_error_text(zerr)).add_context("failed to read zip archive"));
  (void)fd->release();  // the archive's now: closing it closes the descriptor
  std::unique_ptr<zip_t, ZipCloser> za(raw);

  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0) return fail(Error(zip_strerror(za.get())).add_context("failed to read zip archive"));
  // The count is checked before it is used to reserve memory and before the entries are looped
  // over.
  if (static_cast<std::uint64_t>(count) > limits.max_entries) {
    return fail("zip archive has too many entries ({} > {})", count, limits.max_entries);
  }
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  // The declared sizes allow a refusal before anything is written, but they are only what the
  // archive says about itself, and an entry may lack one. The writing loop therefore counts the
  // real bytes against the same limit.
  std::uint64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (name == nullptr) return fail("failed to read zip entry: {}", zip_strerror(za.get()));
    // Names are stored in entry order, since the writing loop uses names[i] for entry i. With "./"
    // removed, "./proj/a" and "proj/b" share the first segment "proj".
    names.emplace_back(without_dot_slash(name));
    zip_stat_t zs;
    zip_stat_init(&zs);
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &zs) == 0 && (zs.valid & ZIP_STAT_SIZE) != 0) {
      declared += zs.size;
    }
  }
  if (declared > limits.max_total_bytes) {
    return fail("zip archive expands to more than {} bytes", limits.max_total_bytes);
  }
  // This runs over all names first, so one such entry refuses the archive while the destination is
  // still untouched.
  for (const auto& name : names) {
    if (is_git_metadata(name)) return fail("refusing to extract git metadata: '{}'", name);
  }

  // A single folder holding everything is the archive's wrapper: strip it.
  std::optional<std::string> top;
  // A lone entry is never unwrapped: an archive holding just "proj/a.nix" keeps its "proj" folder.
  if (names.size() >= 2) {
    std::optional<std::string> common;
    bool same = true, has_content = false, any_kept = false;
    for (const auto& name : names) {
      // Skipped entries have no say, otherwise a "__MACOSX" folder beside "proj" would count as a
      // second top folder and prevent the unwrapping.
      if (should_skip_zip_entry(name)) continue;
      any_kept = true;
      const std::string seg = first_segment(name);
      if (seg.empty()) {
        same = false;
        break;
      }
      if (!common) common = seg;
      if (*common != seg) {
        same = false;
        break;
      }
      // At least one character must follow the slash: "proj/" alone is the folder's own entry,
      // while "proj/flake.nix" shows that it holds something. Without such an entry, stripping
      // would leave nothing to extract.
      if (name.size() > seg.size() + 1 && name[seg.size()] == '/') has_content = true;
    }
    if (any_kept && same && has_content) top = common;
  }

  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec)
    return fail(Error(os_error_text(ec.value())).add_context(fmt::format("failed to create {}", destination.string())));

  // The total runs across all entries and is not reset per file. An error in this loop ends the
  // extraction, and what has been written so far stays in the destination.
  std::uint64_t written = 0;
  std::vector<char> buf(64 * 1024);
  for (zip_int64_t i = 0; i < count; ++i) {
    std::string_view name = names[static_cast<std::size_t>(i)];
    if (should_skip_zip_entry(name)) continue;
    if (top) {
      // With the wrapper "proj", the entry "proj/" itself is dropped and "proj/sub/a.nix" goes on
      // as "sub/a.nix".
      if (!(name.size() > top->size() + 1 && name.starts_with(*top) && name[top->size()] == '/')) continue;
      name.remove_prefix(top->size() + 1);
    }
    // Read from the name as it stands, because the joined components no longer carry the trailing
    // slash that marks a directory.
    const bool is_dir = name.ends_with('/');
    // Any "..", even one that would stay inside, makes the entry unsafe.
    const utils::LexicalPath lexical = utils::read_lexically(name, utils::DotDot::Keep);
    if (lexical.absolute || std::ranges::find(lexical.components, "..") != lexical.components.end()) {
      return fail("refusing to extract entry with unsafe path: '{}'", name);
    }
    // A name such as "." has no components left and would stand for the destination itself.
    if (lexical.components.empty()) continue;
    const fs::path rel(lexical.joined());
    const fs::path out = destination / rel;
    if (is_dir) {
      TRY_VOID(create_dirs_below(destination, rel));
      continue;
    }
    // An archive need not list its folders, so a file's parents are created here too. O_NOFOLLOW
    // covers only the last component of a path; the ones before it are checked by this call.
    TRY_VOID(create_dirs_below(destination, rel.parent_path()));

    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(za.get(), static_cast<zip_uint64_t>(i), 0));
    if (!entry) return fail(Error(zip_strerror(za.get())).add_context("failed to read zip entry"));
    // Never through a symbolic link: whatever sits at the path is replaced
    // only when it is a regular file.
    auto out_fd = os::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (!out_fd)
      return fail(Error(os_error_text(out_fd.error())).add_context(fmt::format("failed to write {}", out.string())));
    while (true) {
      const zip_int64_t n = zip_fread(entry.get(), buf.data(), buf.size());
      if (n < 0) {
        const std::string why = zip_file_strerror(entry.get());
        return fail(Error(why).add_context(fmt::format("failed to extract {}", out.string())));
      }
      if (n == 0) break;
      written += static_cast<std::uint64_t>(n);
      // Tested before the block is written, so no more than the limit reaches the disk.
      if (written > limits.max_total_bytes) {
        return fail("zip archive expands to more than {} bytes", limits.max_total_bytes);
      }
      if (auto w = os::write_all(out_fd->get(), std::string_view(buf.data(), static_cast<std::size_t>(n))); !w) {
        return fail(Error(os_error_text(w.error())).add_context(fmt::format("failed to extract {}", out.string())));
      }
    }
    // Closed explicitly because some write errors appear only at close.
    if (auto closed = out_fd->close(); !closed) {
      return fail(Error(os_error_text(closed.error())).add_context(fmt::format("failed to extract {}", out.string())));
    }
  }

  // Placeholders are filled once everything is unpacked, as the call works on the whole directory.
  // A host name that can't be detected becomes "localhost" and does not fail the import.
  const std::string user = default_config::detect_username();
  const std::string host = default_config::detect_hostname().value_or("localhost");
  return templates::apply_template_placeholders_in_dir(destination, host, default_config::kTemplatePlatform, user);
}

}  // namespace ravlin::bootstrap::import
