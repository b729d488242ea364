#pragma once
// The blocking GET of callers that run on a thread of their own (for example a
// large download): it leaves the same log lines as every other request and
// hands back the response with its body still unread.

#include <string_view>

#include "http_client/client.hpp"

namespace ravlin::http_client {

class LoggingBlockingClient {
 public:
  // Around a client with the default settings.
  LoggingBlockingClient();
  explicit LoggingBlockingClient(Client client) : client_(std::move(client)) {}

  // Blocks until the response head; the caller reads the body. A stop
  // request ends the wait and the body's reading ("request cancelled").
  Result<ResponseStream> get(std::string_view url, std::stop_token stop = {}) const;

 private:
  Client client_;
};

}  // namespace ravlin::http_client
