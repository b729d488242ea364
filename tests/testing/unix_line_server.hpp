#pragma once
// A fake peer on a Unix-domain socket that speaks in lines, as the root
// helper daemon does: for each connection it gives the client its turn
// (platform::give_turn), reads one line, records it and answers with what
// the handler gives (written as is), then closes the connection. A handler that answers
// nothing keeps the connection open without a reply until the server stops,
// for peers that never answer.
//
//   testing::UnixLineServer helper(tmp / "helper.sock",
//                                  [](std::string_view) { return std::string(R"({"ok":true})") + "\n"; });
//   ... client talks to tmp / "helper.sock" ...
//   EXPECT_EQ(helper.lines().at(0), R"({"op":"status"})");

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ravlin::testing {

class UnixLineServer {
 public:
  using Handler = std::function<std::optional<std::string>(std::string_view line)>;

  // Listens at `path` (which must not exist yet) at once.
  UnixLineServer(std::filesystem::path path, Handler handler);
  ~UnixLineServer();
  UnixLineServer(const UnixLineServer&) = delete;
  UnixLineServer& operator=(const UnixLineServer&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The request lines received so far, without their line break.
  std::vector<std::string> lines() const;
  void stop();

 private:
  void serve();

  std::filesystem::path path_;
  Handler handler_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace ravlin::testing
