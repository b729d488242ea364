#pragma once
// A smart-HTTP git server on 127.0.0.1 for tests: every request must carry
// HTTP Basic credentials of one user and password, and is then served by the
// real `git http-backend` (as a CGI program) from the bare repositories below
// a project root. Requests are recorded (LoopbackServer). With an empty user
// every request is served, as for a public repository.
//
//   testing::GitHttpServer server(root, "x-access-token", "s3cret");
//   server.start();
//   clone(server.url("origin.git"));

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing/loopback_server.hpp"

namespace ravlin::testing {

class GitHttpServer {
 public:
  GitHttpServer(std::filesystem::path project_root, std::string user, std::string password);

  void start();
  void stop();

  // "http://127.0.0.1:<port>/<repository>".
  std::string url(std::string_view repository) const;
  int port() const { return http_.port(); }

  std::vector<RecordedRequest> requests() const { return http_.requests(); }
  // The "user:password" texts of the Basic credentials sent, one per request
  // ("" for a request without any).
  std::vector<std::string> basic_credentials() const;
  // Requests answered with 401.
  std::size_t refused() const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  std::filesystem::path root_;
  std::string user_;
  std::string password_;
  LoopbackServer http_;
};

// "user:password" from an "Authorization: Basic ..." header value; "" when
// it is not one.
std::string decode_basic_credentials(std::string_view header);

}  // namespace ravlin::testing
