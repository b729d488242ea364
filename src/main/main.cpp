#include <string>
#include <vector>

#include "main/entry.hpp"
#include "process/process.hpp"

int main(int argc, char** argv) {
  ravlin::process::ignore_sigpipe();
  std::vector<std::string> args(argv, argv + argc);
  return ravlin::entry::run(args, ravlin::entry::default_modes());
}
