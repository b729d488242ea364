/*
 * Runs a nixd process for the application and carries framed messages between it and the front
 * end. start() spawns the process, fills the slot and hands copies of the output pipes to two
 * reader tasks; send() writes a frame to the server's stdin; stop() empties the slot and then
 * reaps the process. They share the slot under its mutex, and a generation number ties the stdout
 * reader to the server it was started for. Incoming bytes pass through PipeReader and
 * read_lsp_message, then leave as events.
 */
#include "editor/lsp.hpp"

#include <cstdint>
#include <mutex>
#include <stop_token>

#include "ai/cli.hpp"
#include "logging/log.hpp"
#include "os/descriptor.hpp"
#include "process/process.hpp"
#include "state/config_dir.hpp"
#include "utils/text.hpp"
#include "wire/json.hpp"

namespace ravlin::editor::lsp {

namespace {

constexpr std::string_view kLogTarget = "ravlin::editor::lsp";
constexpr std::size_t kBufferSize = 8192;
constexpr std::size_t kPreviewBytes = 200;

// The running server: its process (killed when this goes) and which start
// it came from.
struct LspState {
  process::Child child;
  std::uint64_t generation = 0;
};

// The application's one slot.
struct LspSlot {
  std::mutex mu;
  std::optional<LspState> state;
  // Raised before use under mu, so the first server is generation 1 and a later one never reuses a
  // number.
  std::uint64_t starts = 0;
};

// The shared pointer lets a reader task hold the slot for as long as it runs.
std::shared_ptr<LspSlot> slot_of(const platform::AppHandle& app) { return app.state_or_emplace<LspSlot>(); }

std::string_view preview(std::string_view text) {
  // The cut falls on a character boundary, so a multi-byte character lying across byte 200 is left
  // out whole.
  return text.substr(0, utils::floor_char_boundary(text, kPreviewBytes));
}

// A pipe that a stop request makes readable, so a blocked reader wakes.
struct WakePipe {
  os::Pipe pipe;
  static os::Result<WakePipe> open() {
    auto made = os::open_pipe();
    if (!made) return std::unexpected(made.error());
    return WakePipe{std::move(*made)};
  }
  void wake() const { (void)os::write(pipe.write.get(), "x", 1); }  // one byte is wake enough
};

Result<os::Descriptor> duplicate(int fd) {
  auto copy = os::duplicate(fd);
  if (!copy) return fail(Error::from_errno("dup", copy.error()));
  return std::move(*copy);
}

// Empties the slot when it still holds the server of `generation`.
void release_slot(const std::shared_ptr<LspSlot>& slot, std::uint64_t generation) {
  std::optional<LspState> dropped;
  {
    std::lock_guard lock(slot->mu);
    // After a stop and a new start the slot may hold generation 2 while the old reader still
    // carries 1; the comparison then leaves the newer server running.
    if (slot->state && slot->state->generation == generation) dropped = std::exchange(slot->state, std::nullopt);
  }
  // The process is killed and reaped outside the lock.
}

void read_messages(const platform::WeakAppHandle& weak, const std::shared_ptr<LspSlot>& slot, std::uint64_t generation,
                   os::Descriptor out, std::stop_token stop) {
  auto wake = WakePipe::open();
  // Declared after the wake pipe and so destroyed before it: the destructor waits for a callback
  // running on another thread, which therefore never writes to a closed pipe. If the stop was
  // requested earlier, the callback runs at once.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (wake) on_stop.emplace(stop, std::function<void()>([&] { wake->wake(); }));
  PipeReader reader(out.get(), wake ? wake->pipe.read.get() : -1);
  while (true) {
    auto message = read_lsp_message(reader);
    if (!message) {
      logging::error(kLogTarget, "[lsp] Error reading from nixd: {}", message.error());
      break;
    }
    if (!*message) {
      logging::info(kLogTarget, "[lsp] nixd stdout closed");
      break;
    }
    logging::debug(kLogTarget, "[lsp] ← {}", preview(**message));
    // The handle is locked for one message at a time, so a reader blocked on the pipe does not
    // keep the application alive.
    auto app = weak.lock();
    if (!app) break;
    // The body goes out as one JSON string; it is not parsed here.
    if (auto sent = app->emit(kMessageEvent, wire::dump(wire::Value(**message))); !sent) {
      logging::error(kLogTarget, "[lsp] Failed to emit message: {}", sent.error());
      break;
    }
  }
  // The slot is emptied before the exit event, so a listener that answers the event with start()
  // does not meet this server's old entry.
  release_slot(slot, generation);
  // Only an invalid event name is refused, and this one is constant.
  if (auto app = weak.lock()) (void)app->emit(kExitEvent, "null");
}

// Ends without touching the slot or sending an event: the end of stdout alone decides that the
// server is gone.
void read_errors(os::Descriptor err, std::stop_token stop) {
  auto wake = WakePipe::open();
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (wake) on_stop.emplace(stop, std::function<void()>([&] { wake->wake(); }));
  PipeReader reader(err.get(), wake ? wake->pipe.read.get() : -1);
  while (true) {
    auto line = reader.read_line();
    if (!line) {
      logging::warn(kLogTarget, "[lsp] Error reading nixd stderr: {}", line.error());
      return;
    }
    if (!*line) return;
    logging::debug(kLogTarget, "[lsp] nixd stderr: {}", utils::trim_unicode(**line));
  }
}

// An unsigned decimal number with at most one leading "+".
std::optional<std::size_t> parse_length(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::size_t digit = static_cast<std::size_t>(c - '0');
    // Tests for overflow before multiplying. With a 64-bit size_t, 1844674407370955161 may still
    // take the digit 5, which gives SIZE_MAX, but not 6, because the limit then drops to
    // 1844674407370955160.
    if (value > (SIZE_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

Result<bool> PipeReader::fill() {
  // The buffer is dropped only when wholly consumed, so unread bytes survive a refill and pos_
  // never passes the end.
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
  if (wake_fd_ >= 0) {
    // The wake byte is never read, so after a stop every later fill answers false too, even with
    // server output waiting. The timeout of -1 waits without limit.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    TRY_VOID(os::poll(fds, -1));
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) return false;  // stopped by the owner
  }
  char chunk[kBufferSize];
  const std::size_t n = TRY(os::read(fd_, chunk, sizeof chunk));
  if (n == 0) return false;
  buffer_.append(chunk, n);
  return true;
}

Result<std::optional<std::string>> PipeReader::read_line() {
  while (true) {
    const std::size_t end = buffer_.find('\n', pos_);
    if (end != std::string::npos) {
      // A carriage return stays in the line: from "a\r\nb" at position 0 this takes "a\r" and
      // moves pos_ to 3. read_lsp_message trims it away.
      std::string line = buffer_.substr(pos_, end - pos_);
      pos_ = end + 1;
      return std::optional<std::string>(std::move(line));
    }
    if (!TRY(fill())) {
      // An unfinished last line is handed out once; the next call finds the buffer consumed and
      // returns nothing.
      if (pos_ == buffer_.size()) return std::optional<std::string>();
      std::string rest = buffer_.substr(pos_);
      pos_ = buffer_.size();
      return std::optional<std::string>(std::move(rest));
    }
  }
}

Result<std::string> PipeReader::read_exact(std::size_t n) {
  // The header reads may have buffered part of the body, so only the shortfall is awaited: with 10
  // unread bytes and n of 25, fill() repeats until 15 more arrive. Bytes beyond n stay for the
  // next message.
  while (buffer_.size() - pos_ < n) {
    if (!TRY(fill()))
      return fail("failed to fill whole buffer: the stream ended {} bytes short", n - (buffer_.size() - pos_));
  }
  std::string out = buffer_.substr(pos_, n);
  pos_ += n;
  return out;
}

Result<std::optional<std::string>> read_lsp_message(PipeReader& reader) {
  std::optional<std::size_t> length;
  while (true) {
    auto line = TRY(reader.read_line());
    if (!line) return std::optional<std::string>();
    const std::string_view trimmed = utils::trim_unicode(*line);
    if (trimmed.empty()) break;
    constexpr std::string_view kHeader = "Content-Length:";
    if (trimmed.starts_with(kHeader)) {
      // A length that does not parse leaves an earlier one in place, and of several good ones the
      // last counts.
      if (auto parsed = parse_length(utils::trim_unicode(trimmed.substr(kHeader.size())))) length = *parsed;
    }
  }
  if (!length) return fail("Missing Content-Length header");
  // Checked before the body is read, so an oversized announcement buffers nothing for it. Exactly
  // 67108864 bytes still passes.
  if (*length > kMaxContentLength) {
    return fail("Content-Length {} is larger than the {} bytes a message may have", *length, kMaxContentLength);
  }
  std::string body = TRY(reader.read_exact(*length));
  if (!utils::is_valid_utf8(body)) return fail("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(body));
}

// The length counts bytes, not characters: "{}" is announced as 2, and a two-byte UTF-8 letter
// also counts as 2.
std::string frame(std::string_view body) { return fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body); }

Result<void> start(const platform::AppHandle& app) {
  auto slot = slot_of(app);
  // Held until the function returns, so two simultaneous calls cannot both find the slot empty and
  // spawn a server each.
  std::lock_guard lock(slot->mu);
  if (slot->state) return fail("nixd is already running");
  const std::string cwd = TRY(state::config_dir::get_config_dir(app));

  process::Command command("nixd", {"--stdio"});
  command.cwd = cwd;
  command.env = process::current_environment();
  (*command.env)["PATH"] = ai::cli::augmented_path();
  auto child = process::Child::spawn(command, process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Pipe);
  if (!child)
    return fail(rephrased(child.error(), "Failed to spawn nixd: {}. Is nixd installed?", child.error().message()));
  logging::info(kLogTarget, "[lsp] nixd started (cwd: {})", cwd);

  // The readers own copies of the output pipes, so that the server's handle
  // can go (a stop) while they read.
  os::Descriptor out = TRY(duplicate(child->stdout_fd()));
  // If a duplication fails, the early return drops the child, which kills the server just spawned.
  os::Descriptor err = TRY(duplicate(child->stderr_fd()));
  child->close_stdout();
  child->close_stderr();
  const std::uint64_t generation = ++slot->starts;
  // Filled before the readers are spawned, so a server that ends at once is still found and
  // released by its generation.
  slot->state = LspState{std::move(*child), generation};

  auto stdout_task = app.tasks().spawn(
      "lsp-stdout", [weak = app.weak(), slot, generation, out = std::move(out)](std::stop_token stop) mutable {
        read_messages(weak, slot, generation, std::move(out), stop);
      });
  auto stderr_task = app.tasks().spawn(
      "lsp-stderr", [err = std::move(err)](std::stop_token stop) mutable { read_errors(std::move(err), stop); });
  if (!stdout_task || !stderr_task) {
    // Dropping the state kills the server, so a failed start does not leave it running without its
    // readers.
    slot->state.reset();
    return fail(!stdout_task ? stdout_task.error() : stderr_task.error());
  }
  return {};
}

Result<void> send(const platform::AppHandle& app, std::string_view message) {
  auto slot = slot_of(app);
  // The lock covers the whole write, so frames from two callers cannot mix in the pipe and stop()
  // cannot take the child away halfway.
  std::lock_guard lock(slot->mu);
  if (!slot->state) return fail("nixd is not running");
  logging::debug(kLogTarget, "[lsp] → {}", preview(message));
  if (auto written = os::write_all(slot->state->child.stdin_fd(), frame(message)); !written) {
    const Error cause(written.error());
    return fail(rephrased(cause, "Failed to write to nixd: {}", cause.message()));
  }
  return {};
}

Result<void> stop(const platform::AppHandle& app) {
  auto slot = slot_of(app);
  std::optional<LspState> stopped;
  {
    std::lock_guard lock(slot->mu);
    // Taking the state out under the lock makes this call the child's only owner; killing and
    // waiting then happen unlocked, without holding up other calls. The stdout reader later finds
    // nothing to release but still sends its exit event.
    stopped = std::exchange(slot->state, std::nullopt);
  }
  if (stopped) {
    logging::info(kLogTarget, "[lsp] Stopping nixd");
    stopped->child.kill();
    stopped->child.close_stdin();
    // The child was killed: how it ended tells nothing more.
    (void)stopped->child.wait();
  }
  return {};
}

bool is_running(const platform::AppHandle& app) {
  auto slot = slot_of(app);
  std::lock_guard lock(slot->mu);
  // Follows the slot, not the process: after a server dies by itself, this stays true until the
  // stdout reader has seen the end of the output.
  return slot->state.has_value();
}

}  // namespace ravlin::editor::lsp
