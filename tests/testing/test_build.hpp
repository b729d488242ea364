#pragma once
// Puts a test build of one of the project's executables (built with
// RAVLIN_TEST_BUILD) where a test wants it, with the file beside it that
// gives its system paths ("<path>.test.json"). The executable is hard-linked
// when it can be (the kernel then names it by the new path, as an installed
// program), copied otherwise.
//
//   auto helper = testing::install_test_build("ravlin-helper-test", tmp / "sbin/ravlin-helper",
//                                             {{"socket", (tmp / "helper.sock").string()}});

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace ravlin::testing {

std::filesystem::path install_test_build(const std::string& program, const std::filesystem::path& destination,
                                         const nlohmann::json& config);

// Places any file at `destination` (hard link, else copy), creating folders.
void place_file(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace ravlin::testing
