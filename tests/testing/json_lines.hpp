#pragma once
// Reading JSON Lines files (transcripts, model-call records) in tests.

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

namespace ravlin::testing {

// One parsed value per line; a last line without its line feed is a test
// failure (and still parsed).
std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& file);

}  // namespace ravlin::testing
