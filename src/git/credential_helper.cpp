#include "git/credential_helper.hpp"

#include <algorithm>
#include <chrono>

#include "git/libgit2.hpp"
#include "git/url.hpp"
#include "logging/log.hpp"
#include "utils/lines.hpp"

namespace ravlin::git::credential_helper {

namespace {

constexpr std::string_view kLogTarget = "ravlin::git::auth";

// A helper may wait for a keychain or a prompt of its own; never forever.
constexpr std::chrono::seconds kHelperTimeout{60};

using ConfigIterator = Handle<git_config_iterator, git_config_iterator_free>;

std::string default_port(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  if (scheme == "ssh") return "22";
  if (scheme == "git") return "9418";
  return "";
}

// git's URL matching for "credential.<pattern>.helper": same scheme, host and
// port, and the pattern's path (when it has one) a prefix of the URL's path
// at a segment boundary.
bool pattern_matches(std::string_view pattern, const url::ParsedUrl& target) {
  auto p = url::parse(pattern);
  if (!p) return false;
  if (p->scheme != target.scheme) return false;
  if (url::lower(p->host) != url::lower(target.host)) return false;
  if (p->port.value_or(default_port(p->scheme)) != target.port.value_or(default_port(target.scheme))) return false;
  std::string_view prefix = p->path;
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  if (prefix.empty()) return true;
  std::string_view path = target.path;
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// A helper reads "key=value" lines and a later key overrides an earlier
// one, so a value holding a line break (a user name decoded from a URL, say)
// could ask for the credentials of another host. Such a request is never
// made, as git itself refuses it.
bool safe_value(std::string_view value) {
  return value.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

// How a helper is named in log lines: an inline shell helper may carry a
// password of its own, so only its kind is shown.
std::string helper_label(std::string_view helper) {
  if (helper.starts_with('!')) return "(shell command)";
  return std::string(helper.substr(0, helper.find_first_of(" \t")));
}

struct HelperEntry {
  int level;
  std::size_t order;
  std::string value;
};

}  // namespace

std::vector<std::string> helpers_for(git_config* config, std::string_view url_text) {
  std::vector<std::string> helpers;
  if (config == nullptr) return helpers;
  auto target = url::parse(url_text);
  if (!target) return helpers;

  // Every entry, filtered by name below: libgit2 loses memory on each entry
  // a regular expression of its own fails to match.
  ConfigIterator it;
  if (git_config_iterator_new(it.out(), config) < 0) return helpers;
  std::vector<HelperEntry> entries;
  git_config_entry* entry = nullptr;
  std::size_t order = 0;
  while (git_config_next(&entry, it.get()) == 0) {
    const std::string_view name(entry->name);
    bool applies = false;
    if (name == "credential.helper") {
      applies = true;
    } else if (name.starts_with("credential.") && name.ends_with(".helper")) {
      const std::string_view pattern = name.substr(11, name.size() - 11 - 7);
      applies = pattern_matches(pattern, *target);
    }
    if (applies) entries.push_back({static_cast<int>(entry->level), order++, entry->value ? entry->value : ""});
  }
  // git reads the system file first and the repository's last; libgit2 lists
  // the most specific level first.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const HelperEntry& a, const HelperEntry& b) { return a.level < b.level; });
  for (auto& e : entries) {
    if (e.value.empty()) {
      helpers.clear();
    } else {
      helpers.push_back(std::move(e.value));
    }
  }
  return helpers;
}

std::string helper_command_line(std::string_view helper, std::string_view action) {
  std::string line;
  if (helper.starts_with('!')) {
    line = std::string(helper.substr(1));
  } else if (helper.starts_with('/')) {
    line = std::string(helper);
  } else {
    line = "git credential-" + std::string(helper);
  }
  line += ' ';
  line += action;
  return line;
}

std::string helper_request(std::string_view url_text, std::optional<std::string_view> username) {
  std::string request;
  if (auto u = url::parse(url_text)) {
    request += "protocol=" + u->scheme + "\n";
    std::string host = u->host;
    if (u->port) host += ":" + *u->port;
    request += "host=" + host + "\n";
  }
  if (username && !username->empty()) request += "username=" + std::string(*username) + "\n";
  request += "\n";
  return request;
}

std::optional<Credential> fill(git_config* config, std::string_view url_text, std::optional<std::string_view> username,
                               const std::optional<process::Environment>& env) {
  const auto helpers = helpers_for(config, url_text);
  if (helpers.empty()) return std::nullopt;
  const auto target = url::parse(url_text);
  if ((username && !safe_value(*username)) || (target && (!safe_value(target->scheme) || !safe_value(target->host)))) {
    logging::debug(kLogTarget, "not asking git credential helpers: the request holds a line break");
    return std::nullopt;
  }
  const std::string request = helper_request(url_text, username);
  for (const auto& helper : helpers) {
    process::Command cmd("/bin/sh", {"-c", helper_command_line(helper, "get")});
    cmd.env = env;
    cmd.stdin_data = request;
    cmd.timeout = kHelperTimeout;
    const std::string label = helper_label(helper);
    logging::debug(kLogTarget, "asking git credential helper {}", label);
    auto out = process::run(cmd);
    if (!out) {
      logging::debug(kLogTarget, "git credential helper {} could not be started: {}", label, out.error());
      continue;
    }
    if (!out->status.success()) {
      logging::debug(kLogTarget, "git credential helper {} failed ({})", label, out->status.describe());
      continue;
    }
    std::optional<std::string> user, password;
    bool quit = false;
    for (const std::string_view line : utils::lines(out->stdout_text, utils::CarriageReturn::AtEveryLineEnd)) {
      const auto eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      const auto key = line.substr(0, eq);
      const auto value = line.substr(eq + 1);
      if (key == "username") user = std::string(value);
      if (key == "password") password = std::string(value);
      if (key == "quit" && (value == "1" || value == "true")) quit = true;
    }
    if (password) {
      std::string name = user ? *user : std::string(username.value_or(""));
      if (!name.empty()) return Credential{std::move(name), std::move(*password)};
    }
    if (quit) break;
  }
  return std::nullopt;
}

}  // namespace ravlin::git::credential_helper
