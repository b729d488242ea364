#pragma once
// The user and group database: accounts by id or name, groups by name, and
// the groups an account belongs to. Lookups use the reentrant calls with a
// buffer that grows until the entry fits.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "os/result.hpp"

namespace ravlin::os {

// What the database says of an account (a missing field is empty).
struct UserEntry {
  std::string name;
  uid_t uid = 0;
  gid_t group = 0;  // its primary group
  std::string home;
};

// getpwuid_r(3) and getpwnam_r(3): nothing when there is no such account.
Result<std::optional<UserEntry>> user_by_id(uid_t uid);
Result<std::optional<UserEntry>> user_by_name(const std::string& name);

// getgrnam_r(3): the id of a group, nothing when there is no such group.
Result<std::optional<gid_t>> group_by_name(const std::string& name);

// getgrouplist(3): every group of the account `user`, whose primary group
// is `primary` (among them).
Result<std::vector<gid_t>> group_list(const std::string& user, gid_t primary);

}  // namespace ravlin::os
