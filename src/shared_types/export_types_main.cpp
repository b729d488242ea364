// ravlin-wire-types [OUTPUT]: writes the front end's TypeScript declarations
// of every exported shared record to OUTPUT (standard output without one).

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "shared_types/exported_types.hpp"
#include "wire/typescript.hpp"

int main(int argc, char** argv) {
  using namespace ravlin;
  if (argc > 2) {
    std::cerr << "usage: ravlin-wire-types [OUTPUT]\n";
    return 2;
  }
  wire::TypeCollection types;
  shared_types::describe_exported_types(types);
  const std::string text = wire::typescript_declarations(types);
  if (argc == 1) {
    std::cout << text;
    return std::cout.good() ? 0 : 1;
  }
  const std::filesystem::path out = argv[1];
  std::error_code ec;
  if (out.has_parent_path()) std::filesystem::create_directories(out.parent_path(), ec);
  // Written beside the target and renamed over it, so a reader never sees half a file.
  const std::filesystem::path tmp = out.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f.good()) {
      std::cerr << "ravlin-wire-types: cannot write " << tmp.string() << "\n";
      return 1;
    }
  }
  std::filesystem::rename(tmp, out, ec);
  if (ec) {
    std::cerr << "ravlin-wire-types: cannot write " << out.string() << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
