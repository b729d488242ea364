/*
 * Resolves remotes and upstream branches by reading plain strings out of the repository's
 * configuration and building git_remote objects from them. upstream_of, configured_remote and
 * create_for_clone each take a configuration snapshot, so the keys one call reads belong to the
 * same state. URLs pass through rewritten_url before anything is fetched. fetch builds on
 * configured_remote and supplies the refspecs and tag mode itself, since the in-memory remote
 * carries neither; create_for_clone instead makes a named remote and hands its ownership to
 * libgit2.
 */
#include "git/remote.hpp"

#include <fmt/format.h>

#include <optional>

namespace ravlin::git::remote {

namespace {

using Config = Handle<git_config, git_config_free>;
using ConfigIterator = Handle<git_config_iterator, git_config_iterator_free>;
using Refspec = Handle<git_refspec, git_refspec_free>;

Result<Config> snapshot(git_repository* repo) {
  Config config;
  TRY_VOID(check(git_repository_config_snapshot(config.out(), repo)));
  return config;
}

// Needs a snapshot, because libgit2 refuses git_config_get_string on a live configuration. The
// text belongs to the configuration, so a copy is returned; a missing key and a failed read both
// give nullopt.
std::optional<std::string> string_value(git_config* config, const std::string& name) {
  const char* value = nullptr;
  if (git_config_get_string(&value, config, name.c_str()) < 0 || value == nullptr) return std::nullopt;
  return std::string(value);
}

int collect_value(const git_config_entry* entry, void* payload) {
  static_cast<std::vector<std::string>*>(payload)->emplace_back(entry->value);
  // Zero keeps the iteration going; any other value would stop it before the remaining values are
  // collected.
  return 0;
}

// Values come in configuration order. The result code is dropped, so a key that is not set simply
// gives an empty list.
std::vector<std::string> multi_value(git_config* config, const std::string& name) {
  std::vector<std::string> values;
  // No regular expression: a regex that does not match is what leaks.
  (void)git_config_get_multivar_foreach(config, name.c_str(), nullptr, collect_value, &values);
  return values;
}

// A remote living in memory only, fetching from the rewritten URL.
Result<Remote> in_memory_remote(git_repository* repo, git_config* config, const std::string& url) {
  git_remote_create_options opts;
  TRY_VOID(check(git_remote_create_options_init(&opts, GIT_REMOTE_CREATE_OPTIONS_VERSION)));
  opts.repository = repo;
  // The URL handed over is already rewritten, so libgit2 must not apply insteadOf a second time.
  // No name is set and no default refspec added, which leaves the caller to pass refspecs when
  // fetching.
  opts.flags = GIT_REMOTE_CREATE_SKIP_INSTEADOF | GIT_REMOTE_CREATE_SKIP_DEFAULT_FETCHSPEC;
  Remote remote;
  TRY_VOID(check(git_remote_create_with_opts(remote.out(), rewritten_url(config, url).c_str(), &opts)));
  return remote;
}

}  // namespace

// With "url.base/.insteadof" set to "gh:", the URL "gh:app" becomes "base/app". When nothing
// matches, or the configuration cannot be iterated, the URL comes back unchanged.
std::string rewritten_url(git_config* config, std::string_view url) {
  constexpr std::string_view kPrefix = "url.";
  // Lower case is enough: libgit2 normalises section and variable names, while the base between
  // them keeps its case.
  constexpr std::string_view kSuffix = ".insteadof";
  ConfigIterator it;
  if (git_config_iterator_new(it.out(), config) < 0) return std::string(url);
  std::string best_base;
  std::size_t best_length = 0;
  git_config_entry* entry = nullptr;
  while (git_config_next(&entry, it.get()) == 0) {
    const std::string_view name(entry->name);
    // The size test guards the subtraction below: "url.insteadof" has 13 characters and passes
    // both other tests by sharing its dot, but 13 - 4 - 10 would wrap around.
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) || name.size() <= kPrefix.size() + kSuffix.size()) {
      continue;
    }
    const std::string_view prefix(entry->value != nullptr ? entry->value : "");
    // Of two equally long prefixes the first one seen stays. Empty prefixes are skipped, so
    // best_length is 0 only while nothing has matched.
    if (prefix.empty() || !url.starts_with(prefix) || prefix.size() <= best_length) continue;
    best_length = prefix.size();
    // Copied into a string because the entry is only valid until the iterator moves on.
    best_base = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  }
  if (best_length == 0) return std::string(url);
  return best_base + std::string(url.substr(best_length));
}

Result<Reference> upstream_of(git_repository* repo, const std::string& branch) {
  auto none = [&] { return fail("branch {} has no upstream tracking branch", branch); };
  Config config = TRY(snapshot(repo));
  const auto remote = string_value(config.get(), "branch." + branch + ".remote");
  const auto merge = string_value(config.get(), "branch." + branch + ".merge");
  if (!remote || !merge || remote->empty() || merge->empty()) return none();
  std::string tracking;
  if (*remote == ".") {
    tracking = *merge;
  } else {
    for (const std::string& text : multi_value(config.get(), "remote." + *remote + ".fetch")) {
      Refspec spec;
      if (git_refspec_parse(spec.out(), text.c_str(), /*is_fetch=*/1) < 0) continue;
      if (git_refspec_src_matches(spec.get(), merge->c_str()) == 0) continue;
      Buf name;
      if (git_refspec_transform(name.get(), spec.get(), merge->c_str()) < 0) continue;
      tracking = std::string(name.view());
      break;
    }
  }
  if (tracking.empty()) return none();
  Reference ref;
  // Every lookup failure, not just a missing reference, is reported as having no upstream.
  if (git_reference_lookup(ref.out(), repo, tracking.c_str()) < 0) return none();
  return ref;
}

Result<Configured> configured_remote(git_repository* repo, const std::string& name) {
  const std::string context = fmt::format("failed to find remote {}", name);
  auto config = snapshot(repo);
  if (!config) return fail(std::move(config.error()).add_context(context));
  const auto url = string_value(config->get(), "remote." + name + ".url");
  if (!url) return fail(context);
  Configured found;
  auto remote = in_memory_remote(repo, config->get(), *url);
  if (!remote) return fail(std::move(remote.error()).add_context(context));
  found.remote = std::move(*remote);
  found.fetch_refspecs = multi_value(config->get(), "remote." + name + ".fetch");
  // Any other value, or no key, leaves the tag mode unspecified, which fetch takes as a sign to
  // keep the caller's setting.
  if (const auto tags = string_value(config->get(), "remote." + name + ".tagopt")) {
    if (*tags == "--no-tags") found.tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
    if (*tags == "--tags") found.tags = GIT_REMOTE_DOWNLOAD_TAGS_ALL;
  }
  return found;
}

Result<void> fetch(git_repository* repo, const std::string& name, git_fetch_options& options) {
  Configured found = TRY(configured_remote(repo, name));
  std::vector<char*> specs;
  // These pointers borrow the strings' buffers, so found.fetch_refspecs must stay alive and
  // unchanged until git_remote_fetch returns.
  for (auto& spec : found.fetch_refspecs) specs.push_back(spec.data());
  const git_strarray refspecs{specs.data(), specs.size()};
  // This writes to the caller's options, and the changed tag mode remains there after the call.
  if (found.tags != GIT_REMOTE_DOWNLOAD_TAGS_UNSPECIFIED) options.download_tags = found.tags;
  // The reflog line a fetch of the named remote writes.
  const std::string reflog = "fetch " + name;
  TRY_VOID(check(git_remote_fetch(found.remote.get(), &refspecs, &options, reflog.c_str()),
                 fmt::format("failed to fetch remote {}", name)));
  return {};
}

// Called from C, so failures go back as libgit2 error codes rather than as a Result. On an early
// return the local handle frees the remote and *out is left untouched.
int create_for_clone(git_remote** out, git_repository* repo, const char* name, const char* url, void*) {
  git_remote_create_options opts;
  if (const int rc = git_remote_create_options_init(&opts, GIT_REMOTE_CREATE_OPTIONS_VERSION); rc < 0) return rc;
  opts.repository = repo;
  opts.name = name;
  // Keeps the configured URL as the user gave it. The default fetch refspec is not skipped here,
  // so the new remote gets one.
  opts.flags = GIT_REMOTE_CREATE_SKIP_INSTEADOF;
  Remote remote;
  if (const int rc = git_remote_create_with_opts(remote.out(), url, &opts); rc < 0) return rc;
  Config config;
  if (const int rc = git_repository_config_snapshot(config.out(), repo); rc < 0) return rc;
  const std::string fetch_from = rewritten_url(config.get(), url);
  if (fetch_from != url) {
    // Changes the URL of this object only; the one stored in the configuration stays.
    if (const int rc = git_remote_set_instance_url(remote.get(), fetch_from.c_str()); rc < 0) return rc;
  }
  *out = remote.release();  // libgit2 takes it over
  return 0;
}

}  // namespace ravlin::git::remote
