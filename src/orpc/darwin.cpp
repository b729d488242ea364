/*
 * Builds the group's router by handing one router to each part in turn.
 */
#include "orpc/darwin.hpp"

namespace ravlin::orpc::darwin {

Router routes() {
  Router router;
  add_evolution_procedures(router);
  add_apply_procedures(router);
  add_restore_procedures(router);
  add_helper_procedures(router);
  return router;
}

}  // namespace ravlin::orpc::darwin
