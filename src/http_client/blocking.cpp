#include "http_client/blocking.hpp"

namespace ravlin::http_client {

LoggingBlockingClient::LoggingBlockingClient() : client_(logged()) {}

Result<ResponseStream> LoggingBlockingClient::get(std::string_view url) const {
  return client_.open(Request::get(std::string(url)));
}

}  // namespace ravlin::http_client
