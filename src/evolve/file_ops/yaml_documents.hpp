#pragma once
// YAML text read as its documents: what the syntax check of edited files and
// the rewrite of the SOPS configuration both count, so that they agree on
// what one document is (a lone "---" or "..." marker opens or ends one, it
// does not add one).

#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "utils/error.hpp"

namespace ravlin::evolve::file_ops {

// Every document of the text, in order; none for a text without any (empty,
// or only comments). A text the YAML reader refuses fails with its reason.
Result<std::vector<YAML::Node>> yaml_documents(std::string_view content);

}  // namespace ravlin::evolve::file_ops
