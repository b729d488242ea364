#include "testing/run.hpp"

#include <cstdlib>
#include <stdexcept>

#include "testing/temp_dir.hpp"

namespace ravlin::testing {

std::filesystem::path built_program(const std::string& name) {
  for (const char* sub : {"src/main", "helper", "sync-agent", ""}) {
    auto p = std::filesystem::path(RAVLIN_TESTING_BINARY_DIR) / sub / name;
    if (std::filesystem::exists(p)) return p;
  }
  throw std::runtime_error("built program not found: " + name);
}

process::Output run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const process::Environment& env, const std::optional<std::filesystem::path>& cwd,
                            std::chrono::milliseconds timeout) {
  process::Command cmd(program.string(), args);
  cmd.env = env;
  cmd.cwd = cwd;
  cmd.timeout = timeout;
  auto out = process::run(cmd);
  if (!out) throw std::runtime_error("cannot run " + program.string() + ": " + out.error().message());
  return *out;
}

process::Environment base_environment(const std::filesystem::path& home) {
  process::Environment env;
  const char* path = std::getenv("PATH");
  env["PATH"] = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  env["HOME"] = home.string();
  return env;
}

std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  const auto p = dir / name;
  write_file(p, "#!/bin/sh\n" + body, 0755);
  return p;
}

}  // namespace ravlin::testing
