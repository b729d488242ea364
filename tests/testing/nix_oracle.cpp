/*
 * Each question becomes one nix-instantiate process: the text goes into a new file in the
 * temporary folder, the process gets an environment built for it, and its exit status picks which
 * output becomes the answer. Parsing and evaluation differ only in the arguments they pass to run.
 */
#include "testing/nix_oracle.hpp"

#include <chrono>
#include <vector>

#include "process/process.hpp"
#include "testing/run.hpp"

namespace ravlin::testing {

NixAnswer NixOracle::parse(const std::string& text) { return parse_file(write(text)); }

NixAnswer NixOracle::parse_file(const std::filesystem::path& file) {
  return run({"--parse", "--store", "dummy://", file.string()});
}

NixAnswer NixOracle::eval(const std::string& text, const std::map<std::string, std::string>& args) {
  std::vector<std::string> argv = {"--eval", "--strict", "--json", "--store", "dummy://"};
  for (const auto& [name, expr] : args) {
    argv.insert(argv.end(), {"--arg", name, expr});
  }
  argv.push_back(write(text).string());
  return run(std::move(argv));
}

std::filesystem::path NixOracle::write(const std::string& text) {
  // The counter keeps names apart, expr-0.nix then expr-1.nix, so a later question does not
  // overwrite an earlier text.
  return dir_.write("expr-" + std::to_string(counter_++) + ".nix", text);
}

NixAnswer NixOracle::run(std::vector<std::string> args) {
  process::Command cmd("nix-instantiate", std::move(args));
  process::Environment env = base_environment(dir_.path());
  // Keep Nix away from the machine's configuration and state.
  env["NIX_CONF_DIR"] = dir_.path().string();
  env["NIX_STATE_DIR"] = (dir_.path() / "state").string();
  env["XDG_CACHE_HOME"] = (dir_.path() / "cache").string();
  cmd.env = env;
  cmd.timeout = std::chrono::seconds(30);
  auto out = process::run(cmd);
  // A process that could not be run gives the same shape of answer as a rejected text, with the
  // reason as its output.
  if (!out) return {false, out.error().message()};
  std::string text = out->status.success() ? out->stdout_text : out->stderr_text;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return {out->status.success(), text};
}

}  // namespace ravlin::testing
