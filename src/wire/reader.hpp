#pragma once
// The two sources a wire reader reads from: a parsed generic value (what the
// front end sends, files the program parsed) and JSON text read directly
// (server replies). Codecs are written once against Reader; the sources
// differ only where the conventions say so: a parsed value visits object
// members in ascending key order and never repeats a key, while text is read
// in its own order, a repeated field is an error and every message ends with
// the place where reading stopped.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "utils/error.hpp"
#include "wire/json.hpp"

namespace ravlin::wire {

// A failure while reading. `located` is set once the message carries its
// place in the text (text reading only); containers locate what their
// elements left unlocated, as they close. The reader's own error, light on
// the path every value takes: it becomes an Error where a value leaves the
// reader (wire::from_text, wire::from_value).
struct ReadError {
  std::string message;
  bool located = false;
};

template <typename T>
using ReadResult = Result<T, ReadError>;

inline std::unexpected<ReadError> read_failure(std::string message) {
  return std::unexpected<ReadError>(ReadError{std::move(message), false});
}

// One value as a reader meets it: a scalar (read), or the start of an array
// or object (left for begin_array / begin_object).
struct Scalar {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;  // Unsigned: zero and up
  std::int64_t signed_value = 0;     // Signed: below zero
  double float_value = 0;
  std::string text;
};

// The text in double quotes with quotation mark, backslash and control
// characters escaped, as messages and debug texts show a string.
void debug_string(std::string& out, std::string_view text);

// What was found, as the messages name it: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string found_text(const Scalar& scalar);

// Formats the two message forms for a value of the wrong kind or range.
std::string invalid_type(const Scalar& found, std::string_view expected);
std::string invalid_value(const Scalar& found, std::string_view expected);

class Reader {
 public:
  virtual ~Reader() = default;

  // Consumes a null when one comes next.
  virtual ReadResult<bool> take_null() = 0;
  // Reads the next value when it is a scalar; an array or object is only
  // reported by its kind and left for begin_array / begin_object.
  virtual ReadResult<Scalar> scalar() = 0;
  // An error about the value just met, located where reading now stands.
  virtual ReadError error_here(std::string message) = 0;

  virtual ReadResult<void> begin_array() = 0;
  // True when another element follows; the element is then the next value.
  virtual ReadResult<bool> next_element() = 0;
  // Closes the array; fails when elements remain.
  virtual ReadResult<void> end_array() = 0;

  virtual ReadResult<void> begin_object() = 0;
  // The next member's key, or nothing at the end; the member's value is then
  // the next value and must be read or skipped.
  virtual ReadResult<std::optional<std::string>> next_key() = 0;
  virtual ReadResult<void> end_object() = 0;
  // Number of members of the object about to be read, when the source knows.
  virtual std::optional<std::size_t> object_size() const = 0;

  virtual ReadResult<void> skip_value() = 0;
  virtual ReadResult<Value> any_value() = 0;

  // Ends reading inside a container after a failure there, locating the
  // failure where reading stopped when nothing located it yet.
  virtual ReadError abandon_array(ReadError error) = 0;
  virtual ReadError abandon_object(ReadError error) = 0;

  // The error of the key that next_key gave last when the text this source
  // was made from held that key more than once in the object (where a record
  // refuses it, as a text reader does on meeting it twice); nothing
  // otherwise. A text reader meets a repetition itself and never answers one.
  virtual const ReadError* repeated_key() const { return nullptr; }
};

// A place in a value from its top: object keys and array indexes.
using PathSegment = std::variant<std::string, std::uint64_t>;
using Path = std::vector<PathSegment>;

// A key that an object of a JSON text holds more than once: the object's
// place, the key, and the error that a record reading the text meets there
// ("duplicate field `key` at line L column C").
struct RepeatedKey {
  Path object;
  std::string key;
  ReadError error;
};

// The keys that objects of `text` (JSON text that parses) repeat, in text
// order. A value parsed from the text keeps only the last value of a
// repeated key, so what repeats inside an earlier one is left out.
std::vector<RepeatedKey> repeated_keys(std::string_view text);

// Reads from a parsed generic value. Given the keys that the text it was
// parsed from repeated (at their places in the value, as they are after any
// change made to it), a record read from it refuses a repeated field as it
// would reading the text.
class ValueReader final : public Reader {
 public:
  explicit ValueReader(const Value& root, std::span<const RepeatedKey> repeated = {});

  ReadResult<bool> take_null() override;
  ReadResult<Scalar> scalar() override;
  ReadError error_here(std::string message) override { return ReadError{std::move(message), false}; }
  ReadResult<void> begin_array() override;
  ReadResult<bool> next_element() override;
  ReadResult<void> end_array() override;
  ReadResult<void> begin_object() override;
  ReadResult<std::optional<std::string>> next_key() override;
  ReadResult<void> end_object() override;
  std::optional<std::size_t> object_size() const override;
  ReadResult<void> skip_value() override { return {}; }
  ReadResult<Value> any_value() override { return *current_; }
  ReadError abandon_array(ReadError error) override;
  ReadError abandon_object(ReadError error) override;
  const ReadError* repeated_key() const override { return last_repeated_; }

 private:
  struct Frame {
    const Value* container;
    std::size_t index = 0;         // arrays
    Value::const_iterator member;  // objects
  };
  const Value* current_;
  std::vector<Frame> frames_;
  // The repeated keys found in the value, by the object holding them.
  std::vector<std::pair<const Value*, const RepeatedKey*>> repeated_;
  const ReadError* last_repeated_ = nullptr;
};

// Reads JSON text directly, in text order. A record refuses a field it
// meets twice whatever `keys` says; with Keys::Unique every object of the
// text refuses every repeated key ("duplicate field `x`"), in records, maps,
// generic values and skipped values alike.
class TextReader final : public Reader {
 public:
  explicit TextReader(std::string_view text, Keys keys = Keys::LaterWins) : text_(text), keys_(keys) {}

  ReadResult<bool> take_null() override;
  ReadResult<Scalar> scalar() override;
  ReadError error_here(std::string message) override;
  ReadResult<void> begin_array() override;
  ReadResult<bool> next_element() override;
  ReadResult<void> end_array() override;
  ReadResult<void> begin_object() override;
  ReadResult<std::optional<std::string>> next_key() override;
  ReadResult<void> end_object() override;
  std::optional<std::size_t> object_size() const override { return std::nullopt; }
  ReadResult<void> skip_value() override;
  ReadResult<Value> any_value() override;
  ReadError abandon_array(ReadError error) override;
  ReadError abandon_object(ReadError error) override;

  // Checks the next value as skip_value does and gives its text exactly as
  // written (a view into the reader's text, without surrounding blanks), for
  // a caller that reads the value later with a reader of its own.
  ReadResult<std::string_view> raw_value();

  // After the value only whitespace may follow.
  ReadResult<void> finish();
  // Locates an error that nothing located yet at the current place.
  ReadError locate(ReadError error);

 private:
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  int skip_whitespace();
  ReadError error_at(std::size_t index, std::string_view message) const;
  ReadError error_at_position(std::string_view message) const { return error_at(pos_, message); }
  ReadError error_at_peek(std::string_view message) const;
  ReadResult<void> before_value();
  ReadResult<void> enter(char open);
  ReadResult<void> parse_ident(std::string_view rest);
  ReadResult<std::string> parse_string();
  ReadResult<Scalar> parse_number();
  ReadResult<Value> parse_any();
  ReadResult<bool> has_next_element(bool& first);
  ReadResult<bool> has_next_key(bool& first);
  ReadResult<void> parse_colon();
  ReadResult<void> close_array();
  ReadResult<void> close_object();

  std::string_view text_;
  Keys keys_ = Keys::LaterWins;
  std::vector<std::unordered_set<std::string>> object_keys_;  // Keys::Unique: per open object, its keys so far
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool pending_colon_ = false;
  std::vector<bool> first_;  // per open container: no element read yet
  bool skipping_ = false;    // inside skip_value: \u escapes are checked for form only
};

}  // namespace ravlin::wire
