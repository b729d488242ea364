#pragma once
// URL texts of remotes and clone references, read with libcurl's URL parser.
// Any scheme is accepted ("ssh", "git", "file" as well as "https"); a text
// without a scheme ("git@host:path", a plain path) is not a URL.

#include <optional>
#include <string>
#include <string_view>

namespace ravlin::git::url {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // as written (IPv6 addresses in brackets); empty when there is none
  std::optional<std::string> port;
  std::string path;  // begins with "/" (or is "/")
  bool has_user = false;
  bool has_password = false;
};

std::optional<ParsedUrl> parse(std::string_view text);

// The URL's standard text form with user name and password removed; none when
// the text is not a URL.
std::optional<std::string> without_credentials(std::string_view text);

// ASCII lower case.
std::string lower(std::string_view text);

// True for "localhost", 127.0.0.0/8 addresses and "[::1]".
bool is_loopback_host(std::string_view host);

}  // namespace ravlin::git::url
