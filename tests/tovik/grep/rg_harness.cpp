/*
 * Runs the command inside a context built from the invocation: its streams, working directory and
 * stop token go into one object that is moved into the scope. The output buffers are shared, so
 * their text can be taken once the run has returned. The second function evens out timings in JSON
 * output.
 */
#include "rg_harness.hpp"

#include <regex>

#include "tovik/grep/rg.hpp"
#include "utils/clock.hpp"

namespace ravlin::tovik::grep::testing {

RgResult run_rg(const std::vector<std::string>& args, RgInvocation how) {
  auto out = std::make_shared<ctx::SharedBuffer>();
  auto err = std::make_shared<ctx::SharedBuffer>();
  ctx::ScopeIo io;
  io.cwd = how.cwd;
  if (how.stdout_stream) {
    io.stdout = std::move(how.stdout_stream);
  } else {
    io.stdout = std::make_unique<ctx::SharedBufferOutput>(out);
  }
  io.stderr = std::make_unique<ctx::SharedBufferOutput>(err);
  if (how.stdin_data) {
    io.stdin = std::make_unique<ctx::MemoryInput>(*how.stdin_data);
    io.stdin_is_search_input = true;
  }
  io.cancel = how.cancel;
  std::vector<std::string> argv{"rg"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Nothing advances this clock during a run, so measured durations are zero.
  const utils::ManualClock clock;
  RgResult r;
  r.code = ctx::scope(std::move(io), [&] {
    return rg::run(argv, clock, rg::RunConfig{.threads = how.threads, .git_folders = how.git_folders});
  });
  r.out = out->take();
  r.err = err->take();
  return r;
}

std::string zero_times(std::string json) {
  // The two forms of "elapsed" differ in key order, so each has its own pattern and replacement.
  static const std::regex elapsed(R"re("elapsed":\{"secs":\d+,"nanos":\d+,"human":"[0-9.]+s"\})re");
  static const std::regex summary(R"re("elapsed":\{"human":"[^"]*","nanos":\d+,"secs":\d+\})re");
  json = std::regex_replace(json, elapsed, R"("elapsed":{"secs":0,"nanos":0,"human":"0.000000s"})");
  return std::regex_replace(json, summary, R"("elapsed":{"human":"0ns","nanos":0,"secs":0})");
}

}  // namespace ravlin::tovik::grep::testing
