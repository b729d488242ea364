#pragma once
// Shared pieces of the benchmarks that time the in-process `rg` next to GNU
// grep on the same input in the same run, interleaved (interleaved.hpp).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "interleaved.hpp"
#include "process/process.hpp"
#include "tovik/ctx/ctx.hpp"
#include "tovik/grep/rg.hpp"

namespace rg_vs_grep {

// Standard output of the in-process run: counts lines, keeps nothing.
class LineCounter final : public ravlin::tovik::ctx::OutputStream {
 public:
  explicit LineCounter(std::uint64_t& lines) : lines_(lines) {}
  ravlin::Result<std::size_t> write(std::string_view bytes) override {
    lines_ += static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    return bytes.size();
  }
  ravlin::Result<void> flush() override { return {}; }

 private:
  std::uint64_t& lines_;
};

struct Search {
  std::string name;
  std::vector<std::string> rg_args;
  std::vector<std::string> grep_args;
};

// What both tools search: a file or a tree, and its size in bytes.
struct Target {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};

using ravlin::bench::Contender;
using ravlin::bench::median_seconds;
using ravlin::bench::Outcome;
using ravlin::bench::time_case;

inline std::uint64_t lines_of(const std::string& case_name, const std::string& contender) {
  return ravlin::bench::count_of(case_name, contender);
}

// `rg <args> <target>` in this process with `threads` search threads.
inline Contender rg_contender(std::string name, const Search& search, const Target& target, std::size_t threads) {
  std::vector<std::string> argv{"rg"};
  argv.insert(argv.end(), search.rg_args.begin(), search.rg_args.end());
  argv.push_back(target.path.string());
  return {std::move(name), [argv, threads] {
            std::uint64_t lines = 0;
            ravlin::tovik::ctx::ScopeIo io;
            io.stdout = std::make_unique<LineCounter>(lines);
            const int code = ravlin::tovik::grep::rg::run_in_scope(std::move(io), argv,
                                                                   {.threads = threads, .git_folders = {}});
            // 1: nothing matched, which a search for what is nowhere expects.
            return Outcome{code == 0 || code == 1, lines};
          }};
}

// `grep <args> <target>` with LC_ALL set to `locale`; its output goes to a
// pipe this process drains (grep stops early when its output is /dev/null).
inline Contender grep_contender(std::string name, const Search& search, const Target& target,
                                const std::string& locale) {
  ravlin::process::Command cmd("grep", search.grep_args);
  cmd.args.push_back(target.path.string());
  cmd.env = ravlin::process::current_environment();
  (*cmd.env)["LC_ALL"] = locale;
  return {std::move(name), [cmd] {
            auto out = ravlin::process::run(cmd);
            if (!out || !out->status.code || *out->status.code > 1) return Outcome{};
            return Outcome{
                true, static_cast<std::uint64_t>(std::count(out->stdout_text.begin(), out->stdout_text.end(), '\n'))};
          }};
}

}  // namespace rg_vs_grep
