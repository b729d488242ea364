// The property-list reader on any bytes: every node of what it accepts is
// read, and what it accepts stays within the nesting limit it promises. The
// launchd and defaults readers take the same bytes.

#include <utility>
#include <vector>

#include "check.hpp"
#include "system/launchd_scanner.hpp"
#include "system/plist.hpp"
#include "system/scanner.hpp"

using namespace ravlin;
using system::plist::Kind;
using system::plist::Node;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::text_of(data, size);
  if (auto doc = system::plist::Document::parse(bytes)) {
    // Depth counts arrays and dictionaries, as the reader's limit does.
    std::vector<std::pair<Node, std::size_t>> pending{{doc->root(), 0}};
    while (!pending.empty()) {
      auto [node, depth] = pending.back();
      pending.pop_back();
      (void)node.describe();
      switch (node.kind()) {
        case Kind::String:
          (void)node.string();
          break;
        case Kind::Integer:
          (void)node.integer_text();
          break;
        case Kind::Array:
          fuzz::check(depth < 200, "an accepted list nests more than 200 levels");
          for (const Node& item : node.array_items()) pending.emplace_back(item, depth + 1);
          break;
        case Kind::Dictionary:
          fuzz::check(depth < 200, "an accepted list nests more than 200 levels");
          for (auto& [key, value] : node.dictionary_items()) pending.emplace_back(value, depth + 1);
          break;
        default:
          break;
      }
    }
    (void)doc->repeated_top_level_keys();
  }
  (void)system::launchd_scanner::parse_brew_service_plist(bytes);
  (void)system::scanner::snapshot_of(bytes);
  return 0;
}
