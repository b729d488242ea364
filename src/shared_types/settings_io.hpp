#pragma once
// Results of a successful export of the application's settings to a file
// and of an import from one: where the file is and how many keys were
// handled, so the front end can show the path and the skipped sensitive
// keys. Written only.

#include <cstdint>
#include <string>
#include <vector>

#include "wire/record.hpp"

namespace ravlin::shared_types {

struct ExportResult {
  std::string path;
  std::uint64_t keys_written = 0;
  std::vector<std::string> keys_skipped;  // sensitive keys left out of the file
  bool operator==(const ExportResult&) const = default;
};

struct ImportResult {
  std::string path;
  std::uint64_t keys_imported = 0;
  bool operator==(const ImportResult&) const = default;
};

const wire::RecordInfo<ExportResult>& wire_info(wire::Tag<ExportResult>);
const wire::RecordInfo<ImportResult>& wire_info(wire::Tag<ImportResult>);

}  // namespace ravlin::shared_types
