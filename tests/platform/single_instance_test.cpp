// One running copy per data folder: the lock, the socket beside it, what a
// copy that ended without cleaning up leaves behind, and the socket file
// that only its own copy removes.
#include "platform/single_instance.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <variant>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace ravlin::platform {
namespace {

namespace fs = std::filesystem;

// A socket file whose listener is gone, as a killed copy leaves it.
void leave_dead_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

TEST(SingleInstance, ADeadCopysSocketIsReplacedAndOnlyTheOwnSocketIsRemoved) {
  testing::TempDir tmp;
  const fs::path dir = tmp / "data";
  fs::create_directories(dir);
  const fs::path socket_path = dir / "single-instance.sock";
  leave_dead_socket(socket_path);

  auto app = AppHandle::create({.folders = UserFolders::under(tmp.path())});
  std::promise<InstanceMessage> received;
  auto first = SingleInstance::acquire(app, dir, {{"ravlin"}, "/"},
                                       [&](const InstanceMessage& message) { received.set_value(message); });
  ASSERT_TRUE(first) << first.error().full_message();
  ASSERT_TRUE(std::holds_alternative<SingleInstance::Primary>(*first));
  auto primary = std::move(std::get<SingleInstance::Primary>(*first));

  // The replaced socket answers: a later copy hands its message over.
  auto other = AppHandle::create({.folders = UserFolders::under(tmp.path())});
  const InstanceMessage message{{"ravlin", "--open", "x"}, "/tmp"};
  auto second = SingleInstance::acquire(other, dir, message, {});
  ASSERT_TRUE(second) << second.error().full_message();
  EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOver>(*second));
  auto got = received.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(got.get(), message);

  primary->remove_socket();
  EXPECT_FALSE(fs::exists(socket_path));
  // A file some later copy put there is not this copy's to remove.
  leave_dead_socket(socket_path);
  primary->remove_socket();
  EXPECT_TRUE(fs::exists(socket_path));
  primary.reset();  // ends the copy: the lock is released, the file stays
  EXPECT_TRUE(fs::exists(socket_path));

  // With the lock free again, the next copy is the primary one.
  auto third = SingleInstance::acquire(other, dir, message, {});
  ASSERT_TRUE(third) << third.error().full_message();
  EXPECT_TRUE(std::holds_alternative<SingleInstance::Primary>(*third));
  third->emplace<SingleInstance::HandedOver>();
  app.shutdown();
  other.shutdown();
}

}  // namespace
}  // namespace ravlin::platform
