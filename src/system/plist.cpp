#include "system/plist.hpp"

#include <libxml/xmlreader.h>
#include <plist/plist.h>

#include <algorithm>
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

// How deep arrays and dictionaries may nest. libplist reads, copies and frees
// documents recursively: a few thousand levels overflow a thread's stack.
// Real lists nest a dozen levels at most. (The XML library stops by itself
// at 256 elements; this stays below so the reason given is ours.)
constexpr std::size_t kMaxDepth = 200;

// A binary list may refer to one object from many places; libplist copies it
// into each place, so a few hundred bytes of shared arrays unfold into
// billions of nodes. The unfolded tree may hold this many nodes per object of
// the file, and never fewer than kMinUnfoldedNodes in all.
constexpr std::uint64_t kUnfoldedNodesPerObject = 16;
constexpr std::uint64_t kMinUnfoldedNodes = 1'000'000;

Error too_deep() { return Error::format("property list nested more than {} levels deep", kMaxDepth); }
Error holds_nul() { return Error("property list holds a NUL character in a string or key"); }
Error not_a_plist() { return Error("not a property list"); }

// The structure of a binary list as far as the checks need it: the objects'
// positions and what the containers refer to. Anything out of place makes the
// whole list unreadable, so libplist only ever sees lists that hold together.
class BinaryList {
 public:
  static Result<BinaryList> read(std::string_view bytes) {
    constexpr std::size_t kHeader = 8;
    constexpr std::size_t kTrailer = 32;
    if (bytes.size() < kHeader + kTrailer) return fail(not_a_plist());
    BinaryList list(bytes);
    const std::size_t trailer = bytes.size() - kTrailer;
    list.offset_size_ = static_cast<unsigned char>(bytes[trailer + 6]);
    list.ref_size_ = static_cast<unsigned char>(bytes[trailer + 7]);
    const std::uint64_t objects = utils::big_endian(bytes, trailer + 8, 8);
    list.top_ = utils::big_endian(bytes, trailer + 16, 8);
    const std::uint64_t table = utils::big_endian(bytes, trailer + 24, 8);
    if (list.offset_size_ < 1 || list.offset_size_ > 8 || list.ref_size_ < 1 || list.ref_size_ > 8)
      return fail(not_a_plist());
    if (objects == 0 || list.top_ >= objects || table < kHeader || table > trailer ||
        objects > (trailer - table) / list.offset_size_)
      return fail(not_a_plist());
    list.objects_end_ = static_cast<std::size_t>(table);
    list.offsets_.reserve(static_cast<std::size_t>(objects));
    for (std::uint64_t i = 0; i < objects; ++i) {
      const std::uint64_t offset = utils::big_endian(bytes, static_cast<std::size_t>(table + i * list.offset_size_),
                                                     list.offset_size_);
      if (offset < kHeader || offset >= table) return fail(not_a_plist());
      list.offsets_.push_back(static_cast<std::size_t>(offset));
    }
    return list;
  }

  std::uint64_t top() const { return top_; }
  std::size_t object_count() const { return offsets_.size(); }

  struct Object {
    bool container = false;
    std::vector<std::uint64_t> children;  // what a container refers to: keys, then values, for a dictionary
  };

  // Object `index`, after checking a string for U+0000.
  Result<Object> object(std::uint64_t index) const {
    std::size_t at = offsets_[static_cast<std::size_t>(index)];
    const auto marker = static_cast<unsigned char>(bytes_[at++]);
    const unsigned kind = marker >> 4;
    std::uint64_t count = marker & 0x0F;
    const bool counted = kind == 0x4 || kind == 0x5 || kind == 0x6 || kind == 0x7 || kind == 0xA || kind == 0xB ||
                         kind == 0xC || kind == 0xD;
    if (counted && count == 0x0F) {
      // The length follows as an integer object: marker 0x1n, then 2^n bytes.
      if (at >= objects_end_) return fail(not_a_plist());
      const auto int_marker = static_cast<unsigned char>(bytes_[at++]);
      const std::size_t width = std::size_t{1} << (int_marker & 0x0F);
      if ((int_marker >> 4) != 0x1 || width > 8 || width > objects_end_ - at) return fail(not_a_plist());
      count = utils::big_endian(bytes_, at, width);
      at += width;
    }
    const std::size_t room = objects_end_ - at;
    Object object;
    switch (kind) {
      case 0x5:  // ASCII
      case 0x7:  // UTF-8
        if (count > room) return fail(not_a_plist());
        if (bytes_.substr(at, static_cast<std::size_t>(count)).find('\0') != std::string_view::npos)
          return fail(holds_nul());
        break;
      case 0x6:  // UTF-16, big-endian code units
        if (count > room / 2) return fail(not_a_plist());
        for (std::uint64_t i = 0; i < count; ++i)
          if (utils::big_endian(bytes_, static_cast<std::size_t>(at + 2 * i), 2) == 0) return fail(holds_nul());
        break;
      case 0xA:    // array
      case 0xB:    // ordered set
      case 0xC:    // set
      case 0xD: {  // dictionary
        const std::uint64_t refs = kind == 0xD ? 2 * count : count;
        if (count > room || refs > room / ref_size_) return fail(not_a_plist());
        object.container = true;
        object.children.reserve(static_cast<std::size_t>(refs));
        for (std::uint64_t i = 0; i < refs; ++i) {
          const std::uint64_t ref = utils::big_endian(bytes_, static_cast<std::size_t>(at + i * ref_size_), ref_size_);
          if (ref >= offsets_.size()) return fail(not_a_plist());
          object.children.push_back(ref);
        }
        break;
      }
      default:
        break;
    }
    return object;
  }

 private:
  explicit BinaryList(std::string_view bytes) : bytes_(bytes) {}

  std::string_view bytes_;
  unsigned offset_size_ = 0;
  unsigned ref_size_ = 0;
  std::uint64_t top_ = 0;
  std::size_t objects_end_ = 0;
  std::vector<std::size_t> offsets_;
};

// Walks the objects reachable from the top one (depth first, without
// recursion, each object once) and refuses what libplist cannot read safely:
// nesting past kMaxDepth (a list that contains itself nests without end), a
// string or key holding U+0000 (libplist aborts on such a key and cuts such an
// ASCII string short), and a tree that unfolds into too many nodes.
Result<void> check_binary(std::string_view bytes) {
  const BinaryList list = TRY(BinaryList::read(bytes));
  enum class Visit : unsigned char { Unseen, Open, Done };
  struct Facts {
    Visit visit = Visit::Unseen;
    std::size_t height = 0;      // containers on the longest path down, itself included
    std::uint64_t unfolded = 1;  // nodes of its tree once shared objects are copied
  };
  std::vector<Facts> facts(list.object_count());
  const std::uint64_t max_unfolded = std::max(
      kMinUnfoldedNodes, kUnfoldedNodesPerObject * static_cast<std::uint64_t>(list.object_count()));

  // Only containers go on the stack, so its size is the nesting depth.
  struct Frame {
    std::uint64_t index;
    std::vector<std::uint64_t> children;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](std::uint64_t index) -> Result<void> {
    Facts& own = facts[static_cast<std::size_t>(index)];
    if (own.visit == Visit::Open) return fail(too_deep());
    if (own.visit == Visit::Done) {
      if (stack.size() + own.height > kMaxDepth) return fail(too_deep());
      return {};
    }
    auto object = TRY(list.object(index));
    if (!object.container) {
      own.visit = Visit::Done;
      return {};
    }
    if (stack.size() + 1 > kMaxDepth) return fail(too_deep());
    own.visit = Visit::Open;
    stack.push_back({index, std::move(object.children)});
    return {};
  };

  TRY_VOID(enter(list.top()));
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next < frame.children.size()) {
      TRY_VOID(enter(frame.children[frame.next++]));
      continue;
    }
    Facts& own = facts[static_cast<std::size_t>(frame.index)];
    own.visit = Visit::Done;
    own.height = 1;
    for (const std::uint64_t child : frame.children) {
      const Facts& below = facts[static_cast<std::size_t>(child)];
      own.height = std::max(own.height, below.height + 1);
      own.unfolded += below.unfolded;
      if (own.unfolded > max_unfolded) return fail("property list unfolds into more than {} values", max_unfolded);
    }
    stack.pop_back();
  }
  return {};
}

// What a reading of an XML list found out on the way: the keys of the
// top-level dictionary as written (libplist keeps only the last value of a
// repeated key, so the text is what tells).
struct XmlFacts {
  std::vector<std::string> top_level_keys;
};

// Reads an XML list with libxml2, which needs no stack for nesting, before
// libplist (which does) sees it. Refuses text that is not well-formed XML,
// that holds U+0000 (never valid XML; libplist passes it on in a string and
// then aborts when the string is read), or that nests past kMaxDepth.
Result<XmlFacts> check_xml(std::string_view xml) {
  if (xml.find('\0') != std::string_view::npos) return fail(holds_nul());
  if (xml.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail("property list too large");
  // The library's global state is set up once, before any thread uses it.
  static const bool initialised = [] {
    xmlInitParser();
    return true;
  }();
  (void)initialised;
  // No network and no external DTD: the DOCTYPE of a property list names
  // Apple's DTD by address, which must never be fetched.
  const std::unique_ptr<xmlTextReader, decltype(&xmlFreeTextReader)> reader(
      xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      &xmlFreeTextReader);
  if (reader == nullptr) return fail(not_a_plist());
  XmlFacts facts;
  std::vector<bool> open;  // per open element: whether it is an array or a dictionary
  std::size_t containers = 0;
  int status = 0;
  while ((status = xmlTextReaderRead(reader.get())) == 1) {
    const int type = xmlTextReaderNodeType(reader.get());
    if (type == XML_READER_TYPE_END_ELEMENT) {
      if (!open.empty()) {
        containers -= open.back() ? 1 : 0;
        open.pop_back();
      }
      continue;
    }
    if (type != XML_READER_TYPE_ELEMENT) continue;
    const xmlChar* raw_name = xmlTextReaderConstLocalName(reader.get());
    const std::string_view name = raw_name != nullptr ? reinterpret_cast<const char*>(raw_name) : "";
    const bool container = name == "array" || name == "dict";
    if (containers + (container ? 1 : 0) > kMaxDepth) return fail(too_deep());
    // <plist> at depth 0, its <dict> at 1, the dictionary's <key>s at 2.
    if (name == "key" && xmlTextReaderDepth(reader.get()) == 2) {
      xmlChar* text = xmlTextReaderReadString(reader.get());
      facts.top_level_keys.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
      xmlFree(text);
    }
    if (xmlTextReaderIsEmptyElement(reader.get()) == 0) {
      open.push_back(container);
      containers += container ? 1 : 0;
    }
  }
  if (status != 0) return fail(not_a_plist());
  return facts;
}

}  // namespace

void Document::Free::operator()(void* node) const { plist_free(raw(node)); }

Result<Document> Document::parse(std::string_view bytes) {
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return fail("property list too large");
  const auto length = static_cast<std::uint32_t>(bytes.size());
  Document doc;
  // libplist tells the two forms apart by the binary header.
  doc.binary_ = plist_is_binary(bytes.data(), length) != 0;
  if (doc.binary_) {
    TRY_VOID(check_binary(bytes));
  } else {
    doc.xml_top_level_keys_ = TRY(check_xml(bytes)).top_level_keys;
  }
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), length, &root);
  if (root == nullptr) return fail(not_a_plist());
  doc.root_.reset(root);
  return doc;
}

std::vector<std::string> Document::repeated_top_level_keys() const {
  if (root().kind() != Kind::Dictionary) return {};
  std::vector<std::string> keys;
  if (binary_) {
    for (auto& [key, node] : root().dictionary_items()) keys.push_back(std::move(key));
  } else {
    keys = xml_top_level_keys_;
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
    case PLIST_BOOLEAN:
      return Kind::Boolean;
    case PLIST_UINT:
      return Kind::Integer;
    case PLIST_REAL:
      return Kind::Real;
    case PLIST_STRING:
      return Kind::String;
    case PLIST_ARRAY:
      return Kind::Array;
    case PLIST_DICT:
      return Kind::Dictionary;
    case PLIST_DATE:
      return Kind::Date;
    case PLIST_DATA:
      return Kind::Data;
    case PLIST_UID:
      return Kind::Uid;
    default:
      return Kind::Other;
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
  std::uint64_t length = 0;
  const char* value = plist_get_string_ptr(raw(raw_), &length);
  return value != nullptr ? std::string(value, static_cast<std::size_t>(length)) : std::string();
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
    case Kind::Boolean:
      return fmt::format("boolean `{}`", boolean());
    case Kind::Integer:
      return fmt::format("integer `{}`", integer_text());
    case Kind::Real:
      return fmt::format("floating point `{}`", real());
    case Kind::String:
      return fmt::format("string \"{}\"", utils::to_valid_utf8(string()));
    case Kind::Array:
      return "sequence";
    case Kind::Dictionary:
      return "map";
    case Kind::Date:
      return "date";
    case Kind::Data:
      return "byte array";
    case Kind::Uid:
      return "uid";
    case Kind::Other:
      break;
  }
  return "unknown value";
}

}  // namespace ravlin::system::plist
