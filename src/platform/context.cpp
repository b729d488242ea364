/*
 * Returns a context whose fields all keep their in-class default values.
 */
#include "platform/context.hpp"

namespace ravlin::platform {

AppContext generate_context() { return AppContext{}; }

}  // namespace ravlin::platform
