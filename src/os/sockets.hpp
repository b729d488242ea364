#pragma once
// Sockets: close-on-exec sockets and connections, local (Unix) addresses,
// sends that never raise SIGPIPE, receives, options, and the process
// descriptors of a local peer. Each call retries an interrupted call and
// gives the system's error number on failure.

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <string_view>

#include "os/descriptor.hpp"
#include "os/result.hpp"

namespace ravlin::os {

// socket(domain, type, protocol), close-on-exec (Linux SOCK_CLOEXEC and
// SOCK_NONBLOCK; on macOS the flags are set right after).
Result<Descriptor> open_socket(int domain, int type, int protocol, IoMode mode = IoMode::Blocking);

// The next connection waiting on `listener`: a close-on-exec descriptor in
// the mode asked for, whatever the listener's (macOS's accept would copy the
// listener's non-blocking flag to it). A non-blocking listener with nothing
// waiting fails with EAGAIN.
Result<Descriptor> accept_connection(int listener, IoMode mode = IoMode::Blocking);

// The address of a local socket at `path`; ENAMETOOLONG when the path does
// not fit.
Result<sockaddr_un> local_address(std::string_view path);

Result<void> bind(int socket, const sockaddr_un& address);
Result<void> listen(int socket, int backlog);
Result<void> connect(int socket, const sockaddr_un& address);

// send(2) that never raises SIGPIPE (Linux MSG_NOSIGNAL, macOS
// SO_NOSIGPIPE): a peer that closed its end gives EPIPE, also where the
// process does not ignore SIGPIPE. The bytes sent.
Result<std::size_t> send(int socket, const void* data, std::size_t size);

// Sends every byte, in as many sends as it takes, never raising SIGPIPE.
Result<void> send_all(int socket, std::string_view bytes);

// recv(2) and recvmsg(2): the bytes received, 0 once the peer closed its
// end.
Result<std::size_t> recv(int socket, void* buffer, std::size_t size, int flags = 0);
Result<std::size_t> recvmsg(int socket, msghdr& message, int flags);

// setsockopt(2) and getsockopt(2).
Result<void> setsockopt(int socket, int level, int name, const void* value, socklen_t size);
Result<void> getsockopt(int socket, int level, int name, void* value, socklen_t& size);

// SO_RCVTIMEO or SO_SNDTIMEO (`option`): a blocking receive or send waits at
// most `limit` (0: no limit).
Result<void> set_timeout(int socket, int option, std::chrono::microseconds limit);

// shutdown(2) with `how` as SHUT_WR, SHUT_RDWR, ...
Result<void> shutdown(int socket, int how);

// The bytes waiting to be read from a socket (FIONREAD).
Result<int> bytes_waiting(int socket);

// A process descriptor (pidfd, close-on-exec) of the process that connected
// to the other end of a connected local socket: the process itself, not a
// number another process may get once it has ended. ENOPROTOOPT on kernels
// before 6.5; ENOSYS on macOS, where the audit token of the connection and
// of each message names the peer. Linux: SO_PEERPIDFD.
Result<Descriptor> peer_process_descriptor(int socket);

// Makes the kernel attach a process descriptor of the writer to every
// message read from the socket (a control message of type
// kProcessDescriptorMessage at level SOL_SOCKET, holding one int). Set on a
// listening socket, the sockets it accepts have it too. ENOPROTOOPT before
// 6.5, ENOSYS on macOS. Linux: SO_PASSPIDFD.
Result<void> pass_process_descriptors(int socket);

// The control-message type carrying a writer's process descriptor (SCM_PIDFD,
// which glibc 2.36's headers lack); -1 where there is none. Its int may be
// negative: the writer had ended and the kernel could give no descriptor.
#if defined(__linux__)
inline constexpr int kProcessDescriptorMessage = 0x04;
#else
inline constexpr int kProcessDescriptorMessage = -1;
#endif

}  // namespace ravlin::os
