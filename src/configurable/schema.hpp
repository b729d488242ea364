#pragma once
// The settings-panel description records, declared with the other wire
// records (shared_types/configurable_schema.hpp) and used here by name.

#include "shared_types/configurable_schema.hpp"

namespace ravlin::configurable {

using shared_types::ConfigFieldSchema;
using shared_types::ConfigurableSchema;
using shared_types::EnumVariant;
using shared_types::FieldType;

}  // namespace ravlin::configurable
