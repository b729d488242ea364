#include "platform/peer.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "os/files.hpp"
#include "os/processes.hpp"
#include "os/sockets.hpp"
#include "os/users.hpp"

namespace ravlin::platform {

namespace {

std::string proc_file(pid_t pid, std::string_view name) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(name);
}

// Reads an open file piece by piece, handing each piece to `piece`.
template <typename F>
Result<void> read_all(int fd, F&& piece) {
  char buffer[16384];
  for (;;) {
    const std::size_t n = TRY(os::read(fd, buffer, sizeof buffer));
    if (n == 0) return {};
    piece(std::string_view(buffer, n));
  }
}

// Reads a file of a process's /proc folder piece by piece.
template <typename F>
Result<void> read_proc_file(int folder, const char* name, F&& piece) {
  const auto fd = TRY(os::openat(folder, name, O_RDONLY));
  return read_all(fd.get(), std::forward<F>(piece));
}

Result<std::filesystem::path> read_link_at(int folder, const std::string& name) {
  return std::filesystem::path(TRY(os::readlinkat(folder, name.c_str())));
}

// The fields of a process's "stat" after its name (which may hold spaces
// and parentheses of its own): the state first (field 3), the start time at
// index 19 (field 22).
Result<std::vector<std::string>> stat_fields(int folder) {
  std::string text;
  TRY_VOID(read_proc_file(folder, "stat", [&](std::string_view piece) {
    if (text.size() < 4096) text.append(piece);
  }));
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return fail("unreadable process stat");
  std::vector<std::string> fields;
  std::size_t pos = close + 1;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n')) ++pos;
    const std::size_t end = text.find_first_of(" \n", pos);
    if (pos < text.size()) fields.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  if (fields.size() < 20) return fail("unreadable process stat");
  return fields;
}

Result<std::uint64_t> start_time(int folder) {
  const auto fields = TRY(stat_fields(folder));
  std::uint64_t ticks = 0;
  const std::string& field = fields[19];
  const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  if (ec != std::errc() || ptr != field.data() + field.size()) return fail("unreadable process start time");
  return ticks;
}

// The map_files/ entry of a line of /proc/<pid>/maps that maps a file to run
// code from ("<start>-<end>" in hex without leading zeros), or nothing for
// any other line (data, anonymous memory, the kernel's [vdso]).
//   7f1c2a028000-7f1c2a1bd000 r-xp 00028000 fd:01 1234   /usr/lib/libc.so.6
std::optional<std::string> executable_mapping(std::string_view line) {
  const auto field = [&line]() {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const std::size_t end = std::min(line.find(' '), line.size());
    const std::string_view f = line.substr(0, end);
    line.remove_prefix(end);
    return f;
  };
  const std::string_view range = field();
  const std::string_view perms = field();
  for (int i = 0; i < 3; ++i) (void)field();  // offset, device, inode
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  if (perms.size() < 3 || perms[2] != 'x' || !line.starts_with('/')) return std::nullopt;
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::uint64_t start = 0, end = 0;
  const auto a = std::from_chars(range.data(), range.data() + dash, start, 16);
  const auto b = std::from_chars(range.data() + dash + 1, range.data() + range.size(), end, 16);
  if (a.ec != std::errc() || b.ec != std::errc() || b.ptr != range.data() + range.size()) return std::nullopt;
  return fmt::format("{:x}-{:x}", start, end);
}

// The file behind one mapping, reached through the mapping itself.
Result<MappedFile> mapped_file(int folder, const std::string& mapping) {
  const std::string entry = "map_files/" + mapping;
  MappedFile file;
  std::string path = TRY(read_link_at(folder, entry)).string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  file.path = path;
  // Not blocking on a FIFO or a device: a mapped file is neither, but
  // nothing here relies on it.
  const auto fd = TRY(os::openat(folder, entry.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  const auto st = TRY(os::fstat(fd.get()));
  file.owners_untrusted = TRY(os::ignores_set_user_id(fd.get()));
  file.device = st.st_dev;
  file.inode = st.st_ino;
  file.owner = st.st_uid;
  file.mode = st.st_mode;
  return file;
}

// The variables through which the dynamic loader, or the C library on its
// behalf (GCONV_PATH names the character-set converters iconv loads), takes
// code from elsewhere.
bool injects_code(std::string_view name) {
  return name == "LD_PRELOAD" || name == "LD_AUDIT" || name == "LD_LIBRARY_PATH" || name == "GCONV_PATH" ||
         name.starts_with("DYLD_");
}

// The daemon's greeting: no reply starts with it.
constexpr char kTurnGreeting = '\x06';

}  // namespace

Result<ProcessCredentials> peer_credentials(int socket_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  TRY_VOID(os::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, len));
  if (len != sizeof cred) return fail("peer credentials are incomplete");
  return ProcessCredentials{cred.pid, cred.uid, cred.gid};
}

Result<void> attach_sender_credentials(int socket_fd, ProcessDescriptors use) {
  const int on = 1;
  TRY_VOID(os::setsockopt(socket_fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on));
  // Kernels before 6.5 attach no descriptors; the pid and the start time
  // then stand in for them.
  if (use == ProcessDescriptors::WhereOffered) {
    if (auto passed = os::pass_process_descriptors(socket_fd);
        !passed && passed.error().code != ENOPROTOOPT && passed.error().code != ENOSYS)
      return fail(os_error_text(passed.error()));
  }
  return {};
}

Result<Received> receive_with_sender(int socket_fd, std::span<char> buffer) {
  iovec io{buffer.data(), buffer.size()};
  // Room for the writer's credentials and its process descriptor only:
  // descriptors a peer passes along do not fit, and the kernel closes them
  // instead of handing them over.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const std::size_t n = TRY(os::recvmsg(socket_fd, message, MSG_CMSG_CLOEXEC));
  Received received{n, std::nullopt, os::Descriptor()};
  bool passed_descriptors = false;
  // Every descriptor the kernel put in the control data is taken, so that
  // none stays open here, whatever else the read brought.
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_RIGHTS) {
      passed_descriptors = true;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        os::Descriptor closed(fd);
      }
    } else if (c->cmsg_type == os::kProcessDescriptorMessage && c->cmsg_len == CMSG_LEN(sizeof(int))) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      // Negative: the writer had ended, and no descriptor names it.
      if (fd >= 0) received.sender_process = os::Descriptor(fd);
    } else if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
      ucred cred{};
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      // Bytes written before the setting took effect come without a writer.
      if (cred.pid > 0) received.sender = ProcessCredentials{cred.pid, cred.uid, cred.gid};
    }
  }
  // What came with descriptors of the peer's, or with control data cut
  // short, names no writer.
  if (passed_descriptors || (message.msg_flags & MSG_CTRUNC) != 0) {
    received.sender.reset();
    received.sender_process.reset();
  }
  return received;
}

Result<bool> give_turn(int socket_fd) {
  if (TRY(os::bytes_waiting(socket_fd)) != 0) return false;
  TRY_VOID(os::send_all(socket_fd, std::string_view(&kTurnGreeting, 1)));
  return true;
}

Result<bool> await_turn(int socket_fd) {
  char first = 0;
  // Looked at, not taken: anything but the greeting is the reply.
  if (TRY(os::recv(socket_fd, &first, 1, MSG_PEEK)) == 0 || first != kTurnGreeting) return false;
  TRY_VOID(os::recv(socket_fd, &first, 1));
  return true;
}

Result<ProcessHandle> peer_process(int socket_fd, ProcessDescriptors use) {
  ProcessHandle handle;
  handle.credentials_ = TRY(peer_credentials(socket_fd));
  const pid_t pid = handle.credentials_.pid;
  if (pid <= 0) return fail("the process lives in another PID namespace");
  if (use == ProcessDescriptors::WhereOffered) {
    auto descriptor = os::peer_process_descriptor(socket_fd);
    if (descriptor) {
      handle.descriptor_ = std::move(*descriptor);
    } else if (descriptor.error().code != ENOPROTOOPT && descriptor.error().code != ENOSYS) {
      return fail("no process descriptor: {}", os_error_text(descriptor.error()));
    }
  }
  auto folder = os::open(proc_file(pid, "").c_str(), O_RDONLY | O_DIRECTORY);
  if (!folder) return fail("{}: {}", proc_file(pid, ""), os_error_text(folder.error()));
  handle.folder_ = std::move(*folder);
  // The folder opened is the held process's when the process still ran
  // after it was opened: until it ends, nothing else gets its pid. (Without
  // a descriptor the process that has the pid by now is the one held.)
  if (TRY(handle.ended())) return fail("process {} has ended", pid);
  handle.start_time_ = TRY(start_time(handle.folder_.get()));
  return handle;
}

Result<bool> ProcessHandle::ended() const {
  if (has_descriptor()) return TRY(os::process_ended(descriptor_.get()));
  // The folder of a process that has been reaped opens nothing, even once
  // another process has its pid; a zombie shows its state.
  auto state = stat_fields(folder_.get());
  if (!state) {
    const auto* os_error = state.error().payload<OsError>();
    if (os_error != nullptr && (os_error->code == ENOENT || os_error->code == ESRCH)) return true;
    return fail(std::move(state.error()));
  }
  return state->front() == "Z" || state->front() == "X";
}

Result<bool> ProcessHandle::wrote(const Received& received) const {
  if (!received.sender || received.sender->pid != pid() || received.sender->uid != credentials_.uid) return false;
  if (has_descriptor()) {
    if (!received.sender_process.valid()) return false;
    return TRY(os::same_process(descriptor_.get(), received.sender_process.get()));
  }
  // The process that has the writer's pid now started when this one did:
  // it is this one, and so was the writer, unless this one has ended since.
  const auto now = os::open(proc_file(pid(), "").c_str(), O_RDONLY | O_DIRECTORY);
  if (!now) return false;
  const auto started = start_time(now->get());
  if (!started || *started != start_time_) return false;
  return !TRY(ended());
}

Result<ProcessImage> ProcessHandle::image() const {
  ProcessImage image;
  image.path = TRY(read_link_at(folder_.get(), "exe"));
  // stat() through the /proc link reaches the very file the process runs,
  // even if the path has since been replaced or removed.
  const auto st = TRY(os::fstatat(folder_.get(), "exe", 0));
  image.device = st.st_dev;
  image.inode = st.st_ino;
  image.owner = st.st_uid;
  image.mode = st.st_mode;
  return image;
}

Result<std::optional<std::string>> ProcessHandle::loader_injection() const {
  // Entries are "NAME=value" ended by a NUL byte. Only the name and whether
  // a value follows are kept, so a huge environment costs no memory.
  std::optional<std::string> found;
  std::string name;
  bool in_value = false;
  bool has_value = false;
  const auto end_entry = [&] {
    if (!found && in_value && has_value && injects_code(name)) found = name;
    name.clear();
    in_value = false;
    has_value = false;
  };
  TRY_VOID(read_proc_file(folder_.get(), "environ", [&](std::string_view piece) {
    for (const char c : piece) {
      if (c == '\0') {
        end_entry();
      } else if (in_value) {
        has_value = true;
      } else if (c == '=') {
        in_value = true;
      } else if (name.size() <= 64) {
        name += c;  // a longer name still shows its first letters, and equals none of the exact ones
      }
    }
  }));
  end_entry();
  return found;
}

Result<ProcessState> ProcessHandle::state() const {
  const auto fd = TRY(os::openat(folder_.get(), "status", O_RDONLY));
  ProcessState state;
  // A non-dumpable process's entries belong to root; any other's to its user.
  state.dumpable = TRY(os::fstat(fd.get())).st_uid != 0;
  std::string status;
  TRY_VOID(read_all(fd.get(), [&](std::string_view piece) {
    if (status.size() < 64 * 1024) status.append(piece);
  }));
  constexpr std::string_view kKey = "\nTracerPid:";
  const std::size_t at = status.find(kKey);
  if (at == std::string::npos) return fail("no TracerPid in {}", proc_file(pid(), "status"));
  std::size_t pos = at + kKey.size();
  while (pos < status.size() && (status[pos] == ' ' || status[pos] == '\t')) ++pos;
  pid_t tracer = 0;
  const auto [ptr, ec] = std::from_chars(status.data() + pos, status.data() + status.size(), tracer);
  if (ec != std::errc()) return fail("unreadable TracerPid in {}", proc_file(pid(), "status"));
  (void)ptr;
  if (tracer != 0) state.tracer = tracer;
  return state;
}

Result<std::optional<std::string>> ProcessHandle::foreign_namespace() const {
  // Another user namespace may map the files' owners as it likes, another
  // mount namespace may lay other files (an /etc/ld.so.preload) over the
  // system's: what the daemon sees of the client is not what it runs.
  struct Namespace {
    const char* entry;
    const char* name;
  };
  for (const auto& ns : {Namespace{"ns/user", "user"}, Namespace{"ns/mnt", "mount"}}) {
    const auto theirs = os::fstatat(folder_.get(), ns.entry, 0);
    if (!theirs) return fail("{}: {}", proc_file(pid(), ns.entry), os_error_text(theirs.error()));
    const std::string own = std::string("/proc/self/") + ns.entry;
    const auto ours = os::stat(own.c_str());
    if (!ours) return fail("{}: {}", own, os_error_text(ours.error()));
    if (theirs->st_dev != ours->st_dev || theirs->st_ino != ours->st_ino) return std::optional<std::string>(ns.name);
  }
  return std::optional<std::string>{};
}

Result<std::vector<MappedFile>> ProcessHandle::executable_files() const {
  std::vector<MappedFile> files;
  std::optional<Error> failure;
  const auto take_line = [&](std::string_view line) {
    const auto mapping = executable_mapping(line);
    if (!mapping || failure) return;
    auto file = mapped_file(folder_.get(), *mapping);
    if (!file) {
      // Unmapped since the line was read: its code runs no more.
      const auto* os_error = file.error().payload<OsError>();
      if (os_error != nullptr && os_error->code == ENOENT) return;
      failure = std::move(file.error()).add_context(fmt::format("mapping {} of process {}", *mapping, pid()));
      return;
    }
    const bool seen = std::any_of(files.begin(), files.end(), [&](const MappedFile& f) {
      return f.device == file->device && f.inode == file->inode;
    });
    if (!seen) files.push_back(std::move(*file));
  };
  // The kernel writes the lines; a path is at most PATH_MAX bytes, so a line
  // past this length is no line of the kernel's.
  constexpr std::size_t kLongestLine = 8192;
  std::string line;
  bool too_long = false;
  TRY_VOID(read_proc_file(folder_.get(), "maps", [&](std::string_view piece) {
    while (!piece.empty()) {
      const std::size_t nl = piece.find('\n');
      if (!too_long) line.append(piece.substr(0, nl));
      if (line.size() > kLongestLine) too_long = true;
      if (nl == std::string_view::npos) return;
      if (!too_long) take_line(line);
      line.clear();
      piece.remove_prefix(nl + 1);
    }
  }));
  if (too_long) return fail("{} has a line longer than {} bytes", proc_file(pid(), "maps"), kLongestLine);
  if (!line.empty()) take_line(line);
  if (failure) return fail(std::move(*failure));
  return files;
}

Result<std::optional<gid_t>> group_id(std::string_view group) { return TRY(os::group_by_name(std::string(group))); }

Result<std::string> console_user() {
  const auto st = TRY(os::stat("/dev/console"));
  const auto account = TRY(os::user_by_id(st.st_uid));
  if (!account || account->name.empty()) return fail("no account owns /dev/console");
  return account->name;
}

Result<bool> is_administrator(uid_t uid, std::string_view group) {
  if (uid == 0) return true;
  const auto admins = TRY(group_id(group));
  if (!admins) return false;
  const gid_t admin_gid = *admins;
  const auto account = TRY(os::user_by_id(uid));
  if (!account || account->name.empty()) return false;
  const std::string& user_name = account->name;
  const gid_t primary = account->group;
  if (primary == admin_gid) return true;
  const auto groups = os::group_list(user_name, primary);
  if (!groups) return fail("cannot list the groups of {}", user_name);
  for (const gid_t g : *groups)
    if (g == admin_gid) return true;
  return false;
}

}  // namespace ravlin::platform
