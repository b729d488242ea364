/*
 * Picks a decompressor from a file's name, starts it as a child process and serves its standard
 * output as a stream. decompressor_for supplies the program and options that open runs; read then
 * waits on the child's pipes and, at the end of the output, calls finish once to collect the exit
 * status. A failure of the program shows only there, so a reader that stops before the end does
 * not learn of it.
 */
#include "tovik/grep/decompress.hpp"

#include <initializer_list>

#include <fmt/format.h>

#include "os/descriptor.hpp"
#include "utils/text.hpp"

namespace ravlin::tovik::grep {

namespace {

struct Format {
  std::string_view suffix;
  const char* program;
  std::initializer_list<const char*> args;
};

// Suffixes compare with their letter case (".Z" is compress, not gzip).
const Format kFormats[] = {
    {".gz", "gzip", {"-d", "-c"}},    {".tgz", "gzip", {"-d", "-c"}},       {".bz2", "bzip2", {"-d", "-c"}},
    {".tbz2", "bzip2", {"-d", "-c"}}, {".tbz", "bzip2", {"-d", "-c"}},      {".xz", "xz", {"-d", "-c"}},
    {".txz", "xz", {"-d", "-c"}},     {".lzma", "lzma", {"-d", "-c"}},      {".lz4", "lz4", {"-d", "-c"}},
    {".br", "brotli", {"-d", "-c"}},  {".zst", "zstd", {"-q", "-d", "-c"}}, {".zstd", "zstd", {"-q", "-d", "-c"}},
    {".Z", "uncompress", {"-c"}},
};

// What a failing decompressor says is kept up to this size.
constexpr std::size_t kMaxStderr = 16 * 1024;

// Only the last path component counts, so "a.gz/b" is not taken for a compressed file.
std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<Decompressor> decompressor_for(std::string_view path) {
  const std::string_view name = file_name(path);
  for (const auto& f : kFormats) {
    // A name that is only the suffix (".gz") is a hidden file, not a compressed one.
    if (name.size() > f.suffix.size() && name.ends_with(f.suffix)) {
      Decompressor d{f.program, {}};
      for (const char* a : f.args) d.args.emplace_back(a);
      return d;
    }
  }
  return std::nullopt;
}

Result<std::unique_ptr<DecompressSource>> DecompressSource::open(const std::string& path, const Decompressor& with) {
  process::Command cmd(with.program, with.args);
  // Keeps a name beginning with "-" from being read as an option.
  cmd.args.push_back(path.starts_with('-') ? "./" + path : path);
  auto child = process::Child::spawn(cmd, process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Pipe);
  if (!child) return fail(rephrased(child.error(), "could not run {}: {}", with.program, child.error().message()));
  return std::unique_ptr<DecompressSource>(new DecompressSource(std::move(*child), with.program));
}

void DecompressSource::drain_stderr() {
  char buf[4096];
  const auto n = os::read(child_.stderr_fd(), buf, sizeof buf);
  if (n && *n > 0) {
    // Beyond the cap, bytes are still read but dropped, so the child does not block on a full
    // pipe. With 16000 bytes held and 4096 read, room is 384.
    const std::size_t room = kMaxStderr - std::min(kMaxStderr, stderr_.size());
    stderr_.append(buf, std::min(room, *n));
  } else if (n || n.error().code != EAGAIN) {
    err_open_ = false;
  }
}

// Standard error is read to its end before the wait, as a child blocked on writing to it would not
// exit. The text is used only when the status is a failure.
Result<void> DecompressSource::finish() {
  while (err_open_) drain_stderr();
  auto status = child_.wait();
  if (!status) return fail(rephrased(status.error(), "{}: {}", program_, status.error().message()));
  if (status->success()) return {};
  const std::string said(utils::trim_unicode(utils::to_valid_utf8(stderr_)));
  if (!said.empty()) return fail("{}", said);
  return fail("{} failed: {}", program_, status->describe());
}

Result<std::size_t> DecompressSource::read(std::span<char> buf) {
  while (out_open_) {
    // Both pipes are watched together: a child stuck on a full standard error would send no more
    // output, and waiting for output alone would hang.
    pollfd fds[2] = {{child_.stdout_fd(), POLLIN, 0}, {child_.stderr_fd(), POLLIN, 0}};
    TRY_VOID(os::poll({fds, err_open_ ? 2u : 1u}, -1));
    // Any event counts, not just POLLIN: a closed pipe may show only POLLHUP, and the read then
    // finds the end.
    if (err_open_ && fds[1].revents != 0) drain_stderr();
    if (fds[0].revents == 0) continue;
    const auto got = os::read(child_.stdout_fd(), buf.data(), buf.size());
    if (got && *got > 0) return *got;
    if (got) {
      out_open_ = false;
      break;
    }
    if (got.error().code == EAGAIN) continue;
    return fail(os_error_text(got.error()));
  }
  if (!finished_) {
    // Set before the call, so a failure is reported once and later reads return 0.
    finished_ = true;
    TRY_VOID(finish());
  }
  return 0;
}

}  // namespace ravlin::tovik::grep
