#pragma once
// The procedure group "sync": the sync server's status for the account, a
// push of the configuration repository's HEAD commit, and the commit the
// server holds. Each runs the body of its twin shell command.

#include "orpc/router.hpp"

namespace ravlin::orpc::sync {

// status, push, pull, under their bare names.
Router routes();

}  // namespace ravlin::orpc::sync
