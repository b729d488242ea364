#pragma once
// A fresh application for state tests: user folders under a temporary
// folder, RAVLIN_APP_DATA_DIR pointing at "appdata" in it, and a listener
// that records every event.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/app.hpp"
#include "platform/events.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::testing {

struct StateFixture {
  TempDir tmp{"ravlin-state"};
  ScopedEnv env;
  std::filesystem::path data_dir = tmp / "appdata";
  platform::AppHandle app;
  std::shared_ptr<platform::RecordingListener> events = std::make_shared<platform::RecordingListener>();

  explicit StateFixture(bool hermetic = true)
      : app(platform::AppHandle::create({.folders = platform::UserFolders::under(tmp.path())})) {
    if (hermetic) {
      env.set("RAVLIN_APP_DATA_DIR", data_dir.string());
    } else {
      env.unset("RAVLIN_APP_DATA_DIR");
    }
    app.listen(events);
  }

  // Every task the test caused is joined before the folder and the
  // environment go.
  ~StateFixture() { app.shutdown(); }

  std::filesystem::path data(std::string_view name) const { return data_dir / name; }
};

inline int file_mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace ravlin::testing
