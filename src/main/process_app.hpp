#pragma once
// The application of one run of the program: the user's folders read from
// the environment, shut down (its tasks stopped and joined) when the run
// ends.

#include "platform/app.hpp"
#include "platform/context.hpp"

namespace ravlin::entry {

class ProcessApp {
 public:
  explicit ProcessApp(platform::AppContext context) : app(create(std::move(context))) {}
  ~ProcessApp() { app.shutdown(); }
  ProcessApp(const ProcessApp&) = delete;
  ProcessApp& operator=(const ProcessApp&) = delete;

  const platform::AppHandle app;

 private:
  static platform::AppHandle create(platform::AppContext context) {
    platform::AppOptions options;
    options.context = std::move(context);
    options.folders = platform::UserFolders::from_environment();
    return platform::AppHandle::create(std::move(options));
  }
};

}  // namespace ravlin::entry
