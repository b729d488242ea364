// The user database as the system's own tools read it (id, getent).

#include "os/users.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "os/processes.hpp"
#include "process/process.hpp"
#include "utils/text.hpp"

namespace ravlin::os {
namespace {

// What the program prints, trimmed; the test fails when it does not run.
std::string said(const std::string& program, std::vector<std::string> args) {
  const auto ran = process::run(process::Command(program, std::move(args)));
  EXPECT_TRUE(ran && ran->status.success()) << program;
  return ran ? std::string(utils::trim_unicode(ran->stdout_text)) : std::string();
}

TEST(Users, AnAccountReadsAsTheSystemsToolsShowIt) {
  const uid_t uid = user_id();
  EXPECT_EQ(std::to_string(uid), said("id", {"-u"}));
  const auto entry = user_by_id(uid);
  ASSERT_TRUE(entry);
  // There are two layers: the outer one says whether the lookup worked, the inner one whether
  // there is such an account.
  ASSERT_TRUE(*entry);
  EXPECT_EQ((*entry)->name, said("id", {"-un"}));
  EXPECT_EQ((*entry)->uid, uid);
  EXPECT_EQ(std::to_string((*entry)->group), said("id", {"-g"}));
  // getent: name:password:uid:gid:gecos:home:shell
  std::vector<std::string> fields;
  std::istringstream line(said("getent", {"passwd", std::to_string(uid)}));
  for (std::string field; std::getline(line, field, ':');) fields.push_back(field);
  // Six and not seven: getline yields no last field when the shell after the final colon is empty,
  // and the home folder at index 5 is all that is needed.
  ASSERT_GE(fields.size(), 6u);
  EXPECT_EQ((*entry)->home, fields[5]);

  const auto by_name = user_by_name((*entry)->name);
  ASSERT_TRUE(by_name && *by_name);
  EXPECT_EQ((*by_name)->uid, uid);
  EXPECT_EQ((*by_name)->home, (*entry)->home);
}

TEST(Users, WhatDoesNotExistIsNothingNotAnError) {
  const auto user = user_by_name("ravlin-no-such-user");
  ASSERT_TRUE(user);
  EXPECT_FALSE(*user);
  const auto group = group_by_name("ravlin-no-such-group");
  ASSERT_TRUE(group);
  EXPECT_FALSE(*group);
  // Fits an unsigned 32-bit uid_t, and the test counts on no account having this number.
  const auto unused = user_by_id(static_cast<uid_t>(4'000'000'123));
  ASSERT_TRUE(unused);
  EXPECT_FALSE(*unused);
}

TEST(Groups, AGroupAndAnAccountsGroupsAreTheSystemsTools) {
  const auto gid = group_by_name(said("id", {"-gn"}));
  ASSERT_TRUE(gid && *gid);
  EXPECT_EQ(std::to_string(**gid), said("id", {"-g"}));

  const auto entry = user_by_id(user_id());
  ASSERT_TRUE(entry && *entry);
  // The account's own group is passed along, because the group database need not list the account
  // as a member of it.
  const auto groups = group_list((*entry)->name, (*entry)->group);
  ASSERT_TRUE(groups);
  // Sets, because neither the order of the groups nor a repeated one matters.
  std::set<std::string> listed;
  for (const gid_t g : *groups) listed.insert(std::to_string(g));
  std::set<std::string> expected;
  // With a name, id looks the groups up in the database; without one it would print those of the
  // running process, which can differ.
  std::istringstream words(said("id", {"-G", (*entry)->name}));
  for (std::string word; words >> word;) expected.insert(word);
  EXPECT_EQ(listed, expected);
}

}  // namespace
}  // namespace ravlin::os
