#pragma once
// PLATFORM LAYER: one running desktop application per user.
//
// The first copy holds an exclusive lock on a file in the application data
// folder and listens on a Unix socket beside it. A later copy finds the lock
// taken, hands its arguments and working directory to the first over the
// socket and then ends (its caller exits with status 0). The first copy
// hands what it receives to its callback, on a task of the application.
// A copy that finds the lock free replaces whatever socket an ended copy
// left behind.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/app.hpp"
#include "utils/error.hpp"

namespace ravlin::platform {

struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const InstanceMessage&) const = default;
};

class SingleInstance {
 public:
  // This copy is the only one: it holds the lock and answers later copies.
  using Primary = std::shared_ptr<SingleInstance>;
  // Another copy runs and has received `message`.
  struct HandedOver {};

  // `dir` is created when missing. Fails when the lock cannot be taken or
  // the running copy cannot be reached.
  static Result<std::variant<Primary, HandedOver>> acquire(const AppHandle& app, const std::filesystem::path& dir,
                                                           const InstanceMessage& message,
                                                           std::function<void(const InstanceMessage&)> on_message);

  // Stops listening, removes the socket and releases the lock.
  ~SingleInstance();

  // Removes the socket file now, when it is still the one this copy bound
  // (the tray's quit ends the process without running the destructor).
  void remove_socket() const;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  struct Impl;
  explicit SingleInstance(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ravlin::platform
