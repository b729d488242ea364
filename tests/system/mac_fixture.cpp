#include "mac_fixture.hpp"

#include "testing/temp_dir.hpp"

namespace ravlin::system::test {

std::filesystem::path fixture(const std::string& rel) {
  return std::filesystem::path(RAVLIN_SOURCE_DIR) / "tests" / "system" / "fixtures" / rel;
}

std::string fixture_text(const std::string& rel) { return testing::read_file(fixture(rel)); }

std::string xml_plist(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : entries) xml += "\t<key>" + key + "</key>\n\t" + value + "\n";
  return xml + "</dict>\n</plist>\n";
}

std::string fake_defaults_script(const std::filesystem::path& folder, const std::filesystem::path& log) {
  return (log.empty() ? std::string() : "echo \"$2\" >> '" + log.string() + "'\n") +
         "[ \"$1\" = export ] && [ \"$3\" = - ] && [ $# -eq 3 ] || exit 64\n"
         "f='" + folder.string() + "'/\"$2\".plist\n"
         "[ -f \"$f\" ] || { echo \"Domain $2 does not exist\" >&2; exit 1; }\n"
         "exec cat \"$f\"\n";
}

}  // namespace ravlin::system::test
