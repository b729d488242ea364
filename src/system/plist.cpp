#include "system/plist.hpp"

#include <libxml/xmlreader.h>
#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace ravlin::system::plist {

namespace {

plist_t raw(void* node) { return static_cast<plist_t>(node); }

struct FreeChars {
  void operator()(char* p) const { std::free(p); }
};
using Chars = std::unique_ptr<char, FreeChars>;

// The keys of the top-level dictionary of an XML property list, as written.
std::vector<std::string> xml_top_level_keys(const std::string& xml) {
  std::vector<std::string> keys;
  if (xml.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return keys;
  // The library's global state is set up once, before any thread uses it.
  static const bool initialised = [] {
    xmlInitParser();
    return true;
  }();
  (void)initialised;
  // No network and no external DTD: the DOCTYPE of a property list names
  // Apple's DTD by address, which must never be fetched.
  xmlTextReaderPtr reader = xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                               XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (reader == nullptr) return keys;
  // <plist> at depth 0, its <dict> at 1, the dictionary's <key>s at 2.
  while (xmlTextReaderRead(reader) == 1) {
    if (xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT || xmlTextReaderDepth(reader) != 2) continue;
    const xmlChar* name = xmlTextReaderConstLocalName(reader);
    if (name == nullptr || std::string_view(reinterpret_cast<const char*>(name)) != "key") continue;
    xmlChar* text = xmlTextReaderReadString(reader);
    keys.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    xmlFree(text);
  }
  xmlFreeTextReader(reader);
  return keys;
}

}  // namespace

void Document::Free::operator()(void* node) const { plist_free(raw(node)); }

Result<Document> Document::parse(std::string_view bytes) {
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return fail("property list too large");
  plist_t root = nullptr;
  const auto length = static_cast<std::uint32_t>(bytes.size());
  // libplist tells the two forms apart by the binary header.
  const bool binary = plist_is_binary(bytes.data(), length) != 0;
  if (!bytes.empty()) plist_from_memory(bytes.data(), length, &root);
  if (root == nullptr) return fail("not a property list");
  Document doc;
  doc.root_.reset(root);
  doc.binary_ = binary;
  if (!binary) doc.xml_ = std::string(bytes);
  return doc;
}

std::vector<std::string> Document::repeated_top_level_keys() const {
  if (root().kind() != Kind::Dictionary) return {};
  std::vector<std::string> keys;
  if (binary_) {
    for (auto& [key, node] : root().dictionary_items()) keys.push_back(std::move(key));
  } else {
    keys = xml_top_level_keys(xml_);
  }
  std::set<std::string_view> seen;
  std::set<std::string_view> repeated;
  std::vector<std::string> found;
  for (const auto& key : keys)
    if (!seen.insert(key).second && repeated.insert(key).second) found.push_back(key);
  return found;
}

Kind Node::kind() const {
  switch (plist_get_node_type(raw(raw_))) {
    case PLIST_BOOLEAN: return Kind::Boolean;
    case PLIST_UINT: return Kind::Integer;
    case PLIST_REAL: return Kind::Real;
    case PLIST_STRING: return Kind::String;
    case PLIST_ARRAY: return Kind::Array;
    case PLIST_DICT: return Kind::Dictionary;
    case PLIST_DATE: return Kind::Date;
    case PLIST_DATA: return Kind::Data;
    case PLIST_UID: return Kind::Uid;
    default: return Kind::Other;
  }
}

bool Node::boolean() const {
  std::uint8_t value = 0;
  plist_get_bool_val(raw(raw_), &value);
  return value != 0;
}

std::string Node::integer_text() const {
  std::uint64_t value = 0;
  plist_get_uint_val(raw(raw_), &value);
  if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::to_string(value);
  // Above the signed range the bits are either a negative number or a large
  // unsigned one; libplist knows which only inside, and says it when it
  // writes the node as XML.
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(raw(raw_), &xml, &length);
  const Chars owned(xml);
  if (xml != nullptr) {
    const std::string_view text(xml, length);
    const auto open = text.find("<integer>");
    const auto close = text.find("</integer>");
    if (open != std::string_view::npos && close != std::string_view::npos && close > open)
      return std::string(text.substr(open + 9, close - open - 9));
  }
  return std::to_string(static_cast<std::int64_t>(value));
}

double Node::real() const {
  double value = 0;
  plist_get_real_val(raw(raw_), &value);
  return value;
}

std::string Node::string() const {
  char* value = nullptr;
  plist_get_string_val(raw(raw_), &value);
  const Chars owned(value);
  return value != nullptr ? std::string(value) : std::string();
}

std::vector<Node> Node::array_items() const {
  std::vector<Node> items;
  const std::uint32_t size = plist_array_get_size(raw(raw_));
  for (std::uint32_t i = 0; i < size; ++i) items.emplace_back(plist_array_get_item(raw(raw_), i));
  return items;
}

std::vector<std::pair<std::string, Node>> Node::dictionary_items() const {
  std::vector<std::pair<std::string, Node>> items;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(raw(raw_), &it);
  if (it == nullptr) return items;
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(raw(raw_), it, &key, &value);
    const Chars owned(key);
    if (value == nullptr) break;
    items.emplace_back(key != nullptr ? std::string(key) : std::string(), Node(value));
  }
  std::free(it);
  return items;
}

std::string Node::describe() const {
  switch (kind()) {
    case Kind::Boolean: return fmt::format("boolean `{}`", boolean());
    case Kind::Integer: return fmt::format("integer `{}`", integer_text());
    case Kind::Real: return fmt::format("floating point `{}`", real());
    case Kind::String: return fmt::format("string \"{}\"", utils::to_valid_utf8(string()));
    case Kind::Array: return "sequence";
    case Kind::Dictionary: return "map";
    case Kind::Date: return "date";
    case Kind::Data: return "byte array";
    case Kind::Uid: return "uid";
    case Kind::Other: break;
  }
  return "unknown value";
}

}  // namespace ravlin::system::plist
