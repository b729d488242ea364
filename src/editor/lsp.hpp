#pragma once
// The bridge between the in-app Nix editor and the Nix language server
// `nixd`: one server per application, messages framed as the language
// server protocol frames them ("Content-Length: N\r\n\r\n" and N bytes of
// UTF-8), every message of the server sent to the front end as the event
// "lsp:message" and its end as one "lsp:exit".
//
// The server runs in the configured configuration directory. Two reader
// tasks of the application follow it: one turns its output into events and,
// when the output ends, empties the slot (only when it still holds this
// reader's server, never a newer one); the other copies its error output
// into the log.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "utils/error.hpp"

namespace ravlin::editor::lsp {

inline constexpr std::string_view kMessageEvent = "lsp:message";
inline constexpr std::string_view kExitEvent = "lsp:exit";

// The largest body a message may announce; a larger length is a framing
// error (reserving it could exhaust memory).
inline constexpr std::size_t kMaxContentLength = 64 * 1024 * 1024;

// A buffered reader of a pipe that an owner can interrupt: once `wake_fd`
// (when given) is readable, reads answer as at the end of the stream.
class PipeReader {
 public:
  explicit PipeReader(int fd, int wake_fd = -1) : fd_(fd), wake_fd_(wake_fd) {}

  // One line without its line feed; nothing at the end of the stream (a
  // partial last line is returned).
  Result<std::optional<std::string>> read_line();
  // Exactly n bytes; fails when the stream ends first.
  Result<std::string> read_exact(std::size_t n);

 private:
  // Refills the buffer; false at the end of the stream.
  Result<bool> fill();

  int fd_;
  int wake_fd_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

// One message body; nothing at the end of the stream (a partly read header
// is dropped). Fails with "Missing Content-Length header", a body shorter
// than announced, invalid UTF-8, or a length above kMaxContentLength.
Result<std::optional<std::string>> read_lsp_message(PipeReader& reader);

// "Content-Length: <bytes>\r\n\r\n<body>".
std::string frame(std::string_view body);

// Starts `nixd --stdio` ("nixd is already running" while one runs).
Result<void> start(const platform::AppHandle& app);

// Sends one message to the running server ("nixd is not running").
Result<void> send(const platform::AppHandle& app, std::string_view message);

// Stops the running server, if any, and waits for it to end.
Result<void> stop(const platform::AppHandle& app);

// Whether a server runs.
bool is_running(const platform::AppHandle& app);

}  // namespace ravlin::editor::lsp
