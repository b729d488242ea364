/*
 * Installing is two steps: the built program is found and placed at the destination, then its
 * configuration is written beside it.
 */
#include "testing/test_build.hpp"

#include <stdexcept>
#include <system_error>

#include "testing/run.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::testing {

void place_file(const std::filesystem::path& source, const std::filesystem::path& destination) {
  std::filesystem::create_directories(destination.parent_path());
  std::error_code ec;
  std::filesystem::remove(destination, ec);  // never write through an earlier link to the build
  // This call sets ec anew, so only its own failure, such as a destination on another file system,
  // leads to the copy.
  std::filesystem::create_hard_link(source, destination, ec);
  if (ec) std::filesystem::copy_file(source, destination, std::filesystem::copy_options::overwrite_existing);
}

std::filesystem::path install_test_build(const std::string& program, const std::filesystem::path& destination,
                                         const nlohmann::json& config) {
  place_file(built_program(program), destination);
  // The suffix is appended to the whole name: sbin/tool gets sbin/tool.test.json.
  write_file(destination.string() + ".test.json", config.dump(), 0644);
  return destination;
}

}  // namespace ravlin::testing
