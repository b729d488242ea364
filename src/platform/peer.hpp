#pragma once
// PLATFORM LAYER: who is at the other end of a local socket, and who sits at
// the console. The root helper daemon decides with these whom it serves.
//
//   question                    macOS                          here (Linux)
//   peer's user id              getpeereid                     SO_PEERCRED
//   peer's process id           LOCAL_PEERPID                  SO_PEERCRED
//   that process's executable   proc_pidpath                   /proc/<pid>/exe
//   console user                stat -f %Su /dev/console       owner of /dev/console
//
// The kernel records the credentials when the peer connects, so they cannot
// be forged by what the peer writes.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "utils/error.hpp"

namespace ravlin::platform {

// The effective user id of the peer of a connected local socket.
Result<uid_t> peer_uid(int socket_fd);

// The process id of the peer of a connected local socket.
Result<pid_t> peer_pid(int socket_fd);

// The file a running process was started from.
struct ProcessImage {
  std::filesystem::path path;  // as the kernel names it
  // The file's identity and ownership, read from the image the process runs
  // (not from whatever the path names by now).
  dev_t device = 0;
  ino_t inode = 0;
  uid_t owner = 0;
  mode_t mode = 0;
};

Result<ProcessImage> process_image(pid_t pid);

// The login name of the user at the console ("root" when nobody is logged in
// at the login window).
Result<std::string> console_user();

}  // namespace ravlin::platform
