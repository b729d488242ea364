#include "logging/capture.hpp"

#include <functional>
#include <future>
#include <memory>

#include <gtest/gtest.h>

namespace ravlin::logging {
namespace {

constexpr std::string_view kTarget = "ravlin::logging::test";

// Runs `work` on a thread of its own and waits for it.
void on_other_thread(const std::function<void()>& work) { std::async(std::launch::async, work).get(); }

TEST(LogCapture, CapturesEndingOutOfOrderOnOtherThreadsLeaveTheOthersWorking) {
  std::unique_ptr<LogCapture> first, second;
  on_other_thread([&] { first = std::make_unique<LogCapture>(); });
  second = std::make_unique<LogCapture>();
  info(kTarget, "both");
  on_other_thread([&] { first.reset(); });  // the older one ends first
  info(kTarget, "second only");
  EXPECT_EQ(second->messages(std::string(kTarget)), (std::vector<std::string>{"both", "second only"}));
  second.reset();

  // Nothing points at an ended capture: a new one sees the next line alone.
  LogCapture third;
  info(kTarget, "third");
  EXPECT_EQ(third.messages(std::string(kTarget)), std::vector<std::string>{"third"});
}

}  // namespace
}  // namespace ravlin::logging
