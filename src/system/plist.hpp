#pragma once
// Property lists as macOS writes them (XML or binary), read through libplist.
//
// A Document owns the parsed tree; Node handles borrow from it and live as
// long as it does. Integers are read as macOS means them: signed 64-bit,
// and unsigned above that range.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.hpp"

namespace ravlin::system::plist {

enum class Kind { Boolean, Integer, Real, String, Array, Dictionary, Date, Data, Uid, Other };

// A borrowed node of a Document.
class Node {
 public:
  explicit Node(void* raw) : raw_(raw) {}

  Kind kind() const;
  bool boolean() const;                   // Boolean nodes
  std::string integer_text() const;       // Integer nodes: decimal text with its sign
  double real() const;                    // Real nodes
  std::string string() const;             // String nodes
  std::vector<Node> array_items() const;  // Array nodes
  // Dictionary nodes: the entries in the document's order. A binary list may
  // hold a key twice; both entries are given.
  std::vector<std::pair<std::string, Node>> dictionary_items() const;
  // What the node is, for messages: "boolean `true`", "string \"x\"", "map", ...
  std::string describe() const;

 private:
  void* raw_;
};

class Document {
 public:
  // XML or binary; anything else fails with "not a property list". Lists that
  // nest more than 200 levels deep, or hold U+0000 in a string or key, are
  // refused with their own message.
  static Result<Document> parse(std::string_view bytes);

  Node root() const { return Node(root_.get()); }

  // The keys that the top-level dictionary holds more than once, as written,
  // in the order of their second occurrence. (The XML reader keeps only the
  // last value of a repeated key, so XML is checked against its text.)
  std::vector<std::string> repeated_top_level_keys() const;

 private:
  struct Free {
    void operator()(void* node) const;
  };
  std::unique_ptr<void, Free> root_;
  bool binary_ = false;
  std::vector<std::string> xml_top_level_keys_;  // as written in an XML document
};

}  // namespace ravlin::system::plist
