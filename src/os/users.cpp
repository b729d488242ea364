/*
 * Answers questions about accounts and groups from the system's databases. The three single-entry
 * queries hand their system call to one template, which owns the scratch buffer, retries, and
 * turns the outcome into an error, an empty optional or a value. The group list has a loop of its
 * own, since that call reports the room it needs through a count.
 */
#include "os/users.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace ravlin::os {

namespace {

// Runs a reentrant database lookup with a buffer that grows until the entry
// fits; `take` reads what it needs from the entry while the buffer lives.
template <typename Entry, typename Lookup, typename Take>
auto lookup(Lookup&& call, Take&& take) -> Result<std::optional<decltype(take(std::declval<const Entry&>()))>> {
  using Value = decltype(take(std::declval<const Entry&>()));
  // The system's figure is only a starting hint and may be -1, hence the fallback; group entries
  // start from it too.
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  Entry entry{};
  Entry* found = nullptr;
  int rc;
  // The data pointer is read afresh each round because resize may move the buffer. From 1024
  // bytes, two ERANGE results give 2048 and then 4096; EINTR repeats with the same size.
  while ((rc = call(&entry, buffer.data(), buffer.size(), &found)) == ERANGE || rc == EINTR) {
    if (rc == ERANGE) buffer.resize(buffer.size() * 2);
  }
  if (rc != 0) return failure(rc);
  // No match is a success with a null result pointer, not an error code.
  if (found == nullptr) return std::optional<Value>{};
  return std::optional<Value>(take(entry));
}

UserEntry user_of(const passwd& entry) {
  return UserEntry{entry.pw_name != nullptr ? entry.pw_name : "", entry.pw_uid, entry.pw_gid,
                   entry.pw_dir != nullptr ? entry.pw_dir : ""};
}

}  // namespace

Result<std::optional<UserEntry>> user_by_id(uid_t uid) {
  return lookup<passwd>([&](passwd* entry, char* buffer, std::size_t size,
                            passwd** found) { return ::getpwuid_r(uid, entry, buffer, size, found); },
                        user_of);
}

Result<std::optional<UserEntry>> user_by_name(const std::string& name) {
  return lookup<passwd>([&](passwd* entry, char* buffer, std::size_t size,
                            passwd** found) { return ::getpwnam_r(name.c_str(), entry, buffer, size, found); },
                        user_of);
}

Result<std::optional<gid_t>> group_by_name(const std::string& name) {
  return lookup<group>([&](group* entry, char* buffer, std::size_t size,
                           group** found) { return ::getgrnam_r(name.c_str(), entry, buffer, size, found); },
                       [](const group& entry) { return entry.gr_gid; });
}

Result<std::vector<gid_t>> group_list(const std::string& user, gid_t primary) {
#if defined(__APPLE__)
  using Listed = int;  // macOS lists the groups as ints
#else
  using Listed = gid_t;
#endif
  std::vector<Listed> groups(64);
  for (;;) {
    // Going in, count is the room available; coming out, the number of groups. An account in 80
    // groups fails the first round with count 80, and the second round has room for them.
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(user.c_str(), static_cast<Listed>(primary), groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      break;
    }
    // The list did not fit, and the count asked for no more room.
    if (static_cast<std::size_t>(count) <= groups.size()) return failure(EINVAL);
    groups.resize(static_cast<std::size_t>(count));
  }
  return std::vector<gid_t>(groups.begin(), groups.end());
}

}  // namespace ravlin::os
