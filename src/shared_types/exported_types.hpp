#pragma once
// The shared records whose type descriptions the front end receives. A new
// exported record adds one line to exported_types.cpp.

#include "wire/types.hpp"

namespace ravlin::shared_types {

// Describes every exported record into the collection.
void describe_exported_types(wire::TypeCollection& types);

}  // namespace ravlin::shared_types
