#pragma once
// TypeScript declarations of the front end, generated from a type collection:
// one exported type per named definition, ordered by name, with the doc
// texts as documentation comments.

#include <string>

#include "wire/types.hpp"

namespace ravlin::wire {

std::string typescript_declarations(const TypeCollection& types);

}  // namespace ravlin::wire
