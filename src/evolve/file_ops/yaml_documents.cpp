/*
 * Splits YAML text into parsed documents and turns the reader's exceptions into failed results
 * with the same message.
 */
#include "evolve/file_ops/yaml_documents.hpp"

#include <string>

namespace ravlin::evolve::file_ops {

Result<std::vector<YAML::Node>> yaml_documents(std::string_view content) {
  try {
    return YAML::LoadAll(std::string(content));
  } catch (const YAML::Exception& e) {
    return fail(std::string(e.what()));
  }
}

}  // namespace ravlin::evolve::file_ops
