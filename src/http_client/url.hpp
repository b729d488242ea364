#pragma once
// URL texts read with libcurl's parser and written back in the normalised
// form browsers use: scheme and host in lower case (an international host in
// its ASCII form), a port equal to the scheme's default left out, an empty
// path written "/".

#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace ravlin::http_client::url {

// The pieces of an absolute URL as written (the user name percent-decoded,
// the host as written); nothing when the text is not an absolute URL.
struct Parts {
  std::string scheme;               // lower case
  std::string user;                 // empty when there is none
  std::string host;                 // empty when there is none
  std::optional<std::string> port;  // only when the text names one
  std::string path;                 // "/" at least
};
std::optional<Parts> parts(std::string_view text);

// True for https, and for plain http to this machine's loopback address
// ("localhost", 127.0.0.0/8, "[::1]"): where code or credentials may come from
// or go to.
bool is_https_or_loopback(std::string_view text);

// The ASCII serialisation of the URL's origin: "scheme://host", followed by
// ":port" only when the URL names a port other than the scheme's default. No
// path, no trailing "/". A text that is not an absolute URL with a host
// fails with the parser's message.
Result<std::string> origin(std::string_view text);

// The URL re-serialised without its query (the fragment stays); nothing when
// the text is not an absolute URL.
std::optional<std::string> without_query(std::string_view text);

// The text as one query value: ASCII letters, digits and "-._~" stay, every
// other byte becomes "%XX".
std::string encode_query_value(std::string_view text);

}  // namespace ravlin::http_client::url
