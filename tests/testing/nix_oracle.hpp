#pragma once
// Debian's nix-instantiate as the judge of Nix text in tests: whether Nix
// parses a text (and what it made of it), and the JSON value a text
// evaluates to. It runs without a store and with its configuration, state
// and cache inside a temporary folder, so nothing is fetched or kept.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace ravlin::testing {

struct NixAnswer {
  bool ok = false;
  // The normalised expression (parse) or the JSON text (eval) on success,
  // the error text otherwise; trailing blanks removed.
  std::string output;
};

class NixOracle {
 public:
  // `nix-instantiate --parse`.
  NixAnswer parse(const std::string& text);
  NixAnswer parse_file(const std::filesystem::path& file);

  // `nix-instantiate --eval --strict --json`; a file that is a function is
  // called with the arguments, each a Nix expression (`--arg name expr`).
  NixAnswer eval(const std::string& text, const std::map<std::string, std::string>& args = {});

 private:
  NixAnswer run(std::vector<std::string> args);
  std::filesystem::path write(const std::string& text);

  TempDir dir_{"nix-oracle"};
  int counter_ = 0;
};

}  // namespace ravlin::testing
