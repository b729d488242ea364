/*
 * Drives the helper client over real Unix sockets and checks what it sends, how it reads the reply
 * and which error a broken exchange ends in. Several tests start a UnixLineServer in a temporary
 * folder, whose callback supplies the reply, and then call request_with_timeout with its path and
 * a limit in seconds. The socket must be listening before that call, since a missing one fails the
 * connect instead of being waited for.
 */
#include "privileged_helper/client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>

#include "os/descriptor.hpp"
#include "testing/temp_dir.hpp"
#include "testing/unix_line_server.hpp"
#include "utils/files.hpp"
#include "wire/codec.hpp"

namespace ravlin::privileged_helper::client {
namespace {

using protocol::HelperRequest;
using protocol::HelperResponse;

TEST(HelperClient, StatusRequestIsOneCompactLineAndTheReplyIsRead) {
  testing::TempDir tmp;
  testing::UnixLineServer helper(tmp / "helper.sock", [](std::string_view) {
    // The spaces around the object and the unknown key `extra` must not matter. `error` is absent
    // and reads as nullopt.
    return std::string(R"(  {"ok":true,"code":0,"stdout":"ravlin helper ready","stderr":"","extra":1}  )") + "\n";
  });
  auto reply = request_with_timeout(HelperRequest::status(), 2, helper.path());
  ASSERT_TRUE(reply) << reply.error().full_message();
  EXPECT_EQ(*reply, (HelperResponse{true, 0, "ravlin helper ready", "", std::nullopt}));
  EXPECT_EQ(helper.lines(), std::vector<std::string>{R"({"op":"status"})"});
}

TEST(HelperClient, ActivationRequestCarriesItsRecordAfterTheTag) {
  protocol::ActivateStorePathRequest r{
      "/nix/store/abc-system/activate", "alice", 501, "/Users/alice", std::nullopt, "/bin"};
  EXPECT_EQ(wire::to_text(HelperRequest{HelperRequest::ActivateStorePath{r}}),
            R"({"op":"activateStorePath","request":{"activatePath":"/nix/store/abc-system/activate",)"
            R"("userName":"alice","userId":501,"home":"/Users/alice","sshAuthSock":null,"nixPath":"/bin"}})");
}

TEST(HelperClient, FailuresOfTheExchange) {
  testing::TempDir tmp;
  struct Case {
    std::string reply;
    std::string message;
  };
  // The third reply is 32 characters long and the missing field is noticed at its closing brace,
  // hence column 32.
  const std::vector<Case> cases = {
      {"   \n", "helper returned an empty response"},
      {"", "helper returned an empty response"},  // closed without a line
      {R"({"ok":true,"code":0,"stdout":""})"
       "\n",
       "missing field `stderr` at line 1 column 32"},
      {R"({"ok":false,"code":-1,"stdout":"","stderr":"","error":null} x)"
       "\n",
       "trailing characters"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A socket name of its own, h0.sock to h3.sock, keeps a case from binding a path that an
    // earlier server used.
    testing::UnixLineServer helper(tmp / ("h" + std::to_string(i) + ".sock"),
                                   [&](std::string_view) { return cases[i].reply; });
    auto reply = request_with_timeout(HelperRequest::status(), 2, helper.path());
    ASSERT_FALSE(reply) << i;
    // Only the start is compared, so a message may go on with details that the table leaves out.
    EXPECT_TRUE(reply.error().message().starts_with(cases[i].message)) << i << ": " << reply.error().message();
  }
}

TEST(HelperClient, MissingSocketIsAConnectFailureWithItsCause) {
  testing::TempDir tmp;
  auto reply = request_with_timeout(HelperRequest::status(), 2, tmp / "none.sock");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "failed to connect to " + (tmp / "none.sock").string());
  EXPECT_EQ(reply.error().root_cause(), "No such file or directory (os error 2)");
}

TEST(HelperClient, SilentHelperRunsIntoTheReadTimeout) {
  testing::TempDir tmp;
  testing::UnixLineServer helper(tmp / "helper.sock", [](std::string_view) { return std::nullopt; });
  const auto start = std::chrono::steady_clock::now();
  auto reply = request_with_timeout(HelperRequest::status(), 1, helper.path());
  ASSERT_FALSE(reply);
  // Error 11 is EAGAIN on Linux, which a blocking socket read returns once its receive timeout has
  // passed.
  EXPECT_EQ(reply.error().message(), "Resource temporarily unavailable (os error 11)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(HelperClient, ADaemonThatNeverTakesTheConnectionHoldsTheCallerNoLongerThanItsReadTimeout) {
  testing::TempDir tmp;
  // Listening, never accepting: no greeting comes either.
  const auto path = tmp / "helper.sock";
  os::Descriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // For a Unix stream socket the kernel completes connect as soon as the connection is queued in
  // the backlog. The client therefore gets past connecting without an accept and is stopped by its
  // 1 s read limit, which is why the error must not count as a connect failure.
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  const auto start = std::chrono::steady_clock::now();
  auto reply = request_with_timeout(HelperRequest::status(), 1, path);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "Resource temporarily unavailable (os error 11)");
  EXPECT_FALSE(is_connect_failure(reply.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace ravlin::privileged_helper::client
