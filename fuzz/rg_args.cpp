// The argument parser of the in-process rg on any argument list: parsing,
// filling the command-line record and deriving the run settings.
//
// Input: the arguments after the program name, separated by NUL bytes.

#include <string>
#include <vector>

#include "check.hpp"
#include "tovik/grep/rg_cli.hpp"
#include "tovik/grep/rg_settings.hpp"

using namespace ravlin::tovik::grep;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> argv{"rg"};
  for (const auto arg : ravlin::fuzz::split(ravlin::fuzz::text_of(data, size), '\0')) {
    if (argv.size() > 64) break;
    argv.emplace_back(arg);
  }
  static const args::Command command = rg::rg_command();
  auto parsed = command.parse(argv);
  if (auto* matches = std::get_if<args::Matches>(&parsed)) {
    if (auto cli = rg::RgCli::from_matches(std::move(*matches))) {
      (void)rg::RgRunOptions::derive(*cli);
      (void)rg::matcher_config(*cli);
    }
  } else {
    (void)std::get<args::ParseError>(parsed).text;
  }
  return 0;
}
