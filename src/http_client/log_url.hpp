#pragma once
// URLs as the HTTP log lines show them: without user name and password, and
// with the values of query parameters that carry credentials (tokens, codes,
// keys, signatures, passwords, OAuth state and codes) replaced by "REDACTED". Scheme,
// host, port, path, the other parameters and the fragment stay.

#include <string>
#include <string_view>

namespace ravlin::http_client {

std::string url_for_log(std::string_view url);

// Whether a query parameter of this name carries a credential.
bool is_sensitive_query_name(std::string_view name);

}  // namespace ravlin::http_client
