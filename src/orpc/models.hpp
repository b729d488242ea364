#pragma once
// The provider and model settings: "models" keeps a list of model names per
// provider key for the front end (stored as given, read back as stored), and
// "cli" tells which AI command-line agents are installed and asks opencode
// for its models. Each runs its twin shell command's body.

#include "orpc/router.hpp"

namespace ravlin::orpc {

namespace models {
// getCached, setCached, clearCached.
Router routes();
}  // namespace models

namespace cli {
// checkTools, listModels.
Router routes();
}  // namespace cli

}  // namespace ravlin::orpc
