/*
 * Hands a GET and its stop token to the logging client's open(), which leaves the body for the
 * caller to pull.
 */
#include "http_client/blocking.hpp"

namespace ravlin::http_client {

LoggingBlockingClient::LoggingBlockingClient() : client_(logged()) {}

Result<ResponseStream> LoggingBlockingClient::get(std::string_view url, std::stop_token stop) const {
  Request request = Request::get(std::string(url));
  request.stop = std::move(stop);
  return client_.open(std::move(request));
}

}  // namespace ravlin::http_client
