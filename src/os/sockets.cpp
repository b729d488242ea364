/*
 * Passes each socket call as a lambda to the retry helper that fits its answer: opened for a new
 * descriptor, counted for a byte count, retried for plain success. A server goes through
 * open_socket, local_address, bind, listen and accept_connection; a client replaces the last three
 * with connect. No state is kept between calls. Sockets come in as plain numbers that stay the
 * caller's to close, while new descriptors go out owned.
 */
#include "os/sockets.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "os/retry.hpp"

#if !defined(__APPLE__)
// glibc 2.36's headers predate them (the kernel has them since 6.5).
#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
#endif

namespace ravlin::os {

namespace {

using detail::counted;
using detail::retried;

}  // namespace

Result<Descriptor> open_socket(int domain, int type, int protocol, IoMode mode) {
#if defined(__APPLE__)
  // On macOS the flags need further calls after the socket exists, so ownership passes to
  // finished, which closes it if one of them fails.
  auto made = detail::opened([&] { return ::socket(domain, type, protocol); });
  if (!made) return made;
  return detail::finished(std::move(*made), mode);
#else
  return detail::opened([&] {
    return ::socket(domain, type | SOCK_CLOEXEC | (mode == IoMode::NonBlocking ? SOCK_NONBLOCK : 0), protocol);
  });
#endif
}

Result<Descriptor> accept_connection(int listener, IoMode mode) {
#if defined(__APPLE__)
  auto accepted = detail::opened([&] { return ::accept(listener, nullptr, nullptr); });
  if (!accepted) return accepted;
  return detail::finished(std::move(*accepted), mode);
#else
  // Unlike accept on the BSDs, accept4 never copies the listener's O_NONBLOCK.
  return detail::opened([&] {
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | (mode == IoMode::NonBlocking ? SOCK_NONBLOCK : 0));
  });
#endif
}

Result<sockaddr_un> local_address(std::string_view path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The comparison is >= because the terminating null needs a byte too: where sun_path holds 108
  // bytes, a path of 107 fits and one of 108 fails.
  if (path.size() >= sizeof address.sun_path) return failure(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.data(), path.size());
  address.sun_path[path.size()] = '\0';
  return address;
}

Result<void> bind(int socket, const sockaddr_un& address) {
  // The whole structure's size is given, not the path's length; the null that local_address writes
  // marks where the path ends.
  return retried([&] { return ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address); });
}

Result<void> listen(int socket, int backlog) {
  return retried([&] { return ::listen(socket, backlog); });
}

Result<void> connect(int socket, const sockaddr_un& address) {
  return retried([&] { return ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address); });
}

// May send fewer bytes than asked, as on a non-blocking socket with a nearly full buffer; send_all
// is the one that goes on with the rest.
Result<std::size_t> send(int socket, const void* data, std::size_t size) {
#if defined(__APPLE__)
  const int on = 1;
  if (::setsockopt(socket, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) return last_error();
  return counted([&] { return ::send(socket, data, size, 0); });
#else
  return counted([&] { return ::send(socket, data, size, MSG_NOSIGNAL); });
#endif
}

Result<void> send_all(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // Each pass drops what was accepted: of 10 bytes with 4 taken, the next send starts at the
    // fifth. On an error the count already sent is lost to the caller, so the stream can't be
    // resumed from here.
    const auto n = send(socket, bytes.data(), bytes.size());
    if (!n) return std::unexpected(n.error());
    bytes.remove_prefix(*n);
  }
  return {};
}

Result<std::size_t> recv(int socket, void* buffer, std::size_t size, int flags) {
  return counted([&] { return ::recv(socket, buffer, size, flags); });
}

Result<std::size_t> recvmsg(int socket, msghdr& message, int flags) {
  return counted([&] { return ::recvmsg(socket, &message, flags); });
}

Result<void> setsockopt(int socket, int level, int name, const void* value, socklen_t size) {
  return retried([&] { return ::setsockopt(socket, level, name, value, size); });
}

Result<void> getsockopt(int socket, int level, int name, void* value, socklen_t& size) {
  return retried([&] { return ::getsockopt(socket, level, name, value, &size); });
}

Result<void> set_timeout(int socket, int option, std::chrono::microseconds limit) {
  timeval tv{};
  // Splits the limit into whole seconds and the remainder: 2,500,000 microseconds become 2 s and
  // 500,000 us.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1'000'000);
  return os::setsockopt(socket, SOL_SOCKET, option, &tv, sizeof tv);
}

Result<void> shutdown(int socket, int how) {
  return retried([&] { return ::shutdown(socket, how); });
}

Result<int> bytes_waiting(int socket) {
  int waiting = 0;
  if (auto asked = retried([&] { return ::ioctl(socket, FIONREAD, &waiting); }); !asked)
    return std::unexpected(asked.error());
  return waiting;
}

Result<Descriptor> peer_process_descriptor(int socket) {
#if defined(__APPLE__)
  (void)socket;
  return failure(ENOSYS);
#else
  int descriptor = -1;
  // Goes in as the room available and comes back as the length the kernel wrote, which is checked
  // below.
  socklen_t len = sizeof descriptor;
  if (auto asked = os::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &descriptor, len); !asked)
    return std::unexpected(asked.error());
  // Only a full-sized, non-negative number may become an owned Descriptor; the initial -1 also
  // catches an answer that left it unwritten.
  if (len != sizeof descriptor || descriptor < 0) return failure(EPROTO);
  return Descriptor(descriptor);
#endif
}

Result<void> pass_process_descriptors(int socket) {
#if defined(__APPLE__)
  (void)socket;
  return failure(ENOSYS);
#else
  const int on = 1;
  return os::setsockopt(socket, SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on);
#endif
}

}  // namespace ravlin::os
