#pragma once
// The procedure group "settings": the preferences and agent limits written to
// a JSON file the user picks, and read back from one. Each runs its twin
// shell command's body; a cancelled dialog answers null.

#include "orpc/router.hpp"

namespace ravlin::orpc::settings {

// export, import.
Router routes();

}  // namespace ravlin::orpc::settings
