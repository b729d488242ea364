#pragma once
// The freshness record of the generated option-documentation cache
// ("docs-cache-meta.json" in the application data folder): which layout the
// cache has and when it was generated. Written compact, in field order.

#include <cstdint>

#include "wire/record.hpp"

namespace ravlin::shared_types {

struct DocsCacheMeta {
  std::uint32_t schema_version = 1;
  std::uint64_t generated_at = 0;  // seconds since the Unix epoch
  bool operator==(const DocsCacheMeta&) const = default;
};

const wire::RecordInfo<DocsCacheMeta>& wire_info(wire::Tag<DocsCacheMeta>);

}  // namespace ravlin::shared_types
