/*
 * Builds the two-field wire description of the docs cache's freshness record on first use and
 * hands out a reference to it from then on.
 */
#include "shared_types/docs_cache.hpp"

namespace ravlin::shared_types {

using wire::field;

const wire::RecordInfo<DocsCacheMeta>& wire_info(wire::Tag<DocsCacheMeta>) {
  using S = DocsCacheMeta;
  // Static, so the returned reference stays valid after the call.
  static const auto info = wire::record<S>(
      "DocsCacheMeta", "When the cached option documentation was generated, and in which layout.",
      {
          field<&S::schema_version>("schema_version", "Layout of the cache; only 1 is current."),
          field<&S::generated_at>("generated_at", "Seconds since the Unix epoch when the cache was written."),
      });
  return info;
}

}  // namespace ravlin::shared_types
