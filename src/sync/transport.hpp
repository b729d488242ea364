#pragma once
// What the three clients of the product's servers (sync server, web account,
// GitHub broker) share: the status rule for replies and the rule that
// account credentials travel only over https, or plain http to this
// machine's loopback address.

#include <string_view>

#include "http_client/client.hpp"
#include "utils/error.hpp"

namespace ravlin::sync::transport {

// The reply itself when its status is 200 to 299. Otherwise fails with
// "server returned {}: {}" (the status with its reason phrase, "404 Not
// Found", then the body trimmed of surrounding white space, not shortened)
// or "server returned {}" when the trimmed body is empty.
Result<http_client::Response> error_for_status(http_client::Response response);

// Fails with "refusing to send account credentials to {url}: the address
// must use https (plain http only to this machine)" for any other address.
Result<void> require_secure(std::string_view url);

}  // namespace ravlin::sync::transport
