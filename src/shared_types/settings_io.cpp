/*
 * Describes the JSON form of the export and import results, one lazily built table per record, so
 * that the front end receives camelCase keys from snake_case members.
 */
#include "shared_types/settings_io.hpp"

namespace ravlin::shared_types {

using wire::field;

// The two key members differ in kind: keysWritten is a number while keysSkipped is the list of
// names, so the count of skipped keys is the length of that list.
const wire::RecordInfo<ExportResult>& wire_info(wire::Tag<ExportResult>) {
  static const auto info = wire::record<ExportResult>(
      "ExportResult",
      "Result of a successful settings export, returned to the frontend so it can show the file\n"
      "path and the count of skipped sensitive keys.",
      {
          field<&ExportResult::path>("path"),
          field<&ExportResult::keys_written>("keysWritten"),
          field<&ExportResult::keys_skipped>("keysSkipped"),
      });
  return info;
}

// Import reports only a count, with no counterpart to the skipped list.
const wire::RecordInfo<ImportResult>& wire_info(wire::Tag<ImportResult>) {
  static const auto info = wire::record<ImportResult>("ImportResult", "Result of a successful settings import.",
                                                      {
                                                          field<&ImportResult::path>("path"),
                                                          field<&ImportResult::keys_imported>("keysImported"),
                                                      });
  return info;
}

}  // namespace ravlin::shared_types
