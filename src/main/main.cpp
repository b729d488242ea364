#include <string>
#include <vector>

#include "main/entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return ravlin::entry::run(args, ravlin::entry::default_modes());
}
