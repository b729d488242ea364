#pragma once
// Codecs: how each C++ type of a wire record is written, read, described and
// shown in debug text. A codec is a specialization of Codec<T> with five
// static functions:
//
//   void write(std::string& out, const T&)        compact JSON text (records in field order)
//   Value to_value(const T&)                      generic value (keys sorted)
//   ReadResult<void> read(Reader&, T& out)        from a parsed value or from text
//   DataType describe(TypeCollection&)            type description
//   void debug(std::string& out, const T&)        debug text for log lines
//
// This header covers texts, booleans, integers, floating-point numbers, any
// JSON value, optional values, lists and maps keyed by text; record.hpp adds
// records, enumerations and tagged unions from their descriptions. A new
// value kind is one more specialization, in the header of the type it serves.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "utils/error.hpp"
#include "wire/json.hpp"
#include "wire/reader.hpp"
#include "wire/types.hpp"

namespace ravlin::wire {

template <typename T>
struct Codec;

template <typename T>
concept Encodable = requires {
  Codec<T>::describe;
};

// ---------------------------------------------------------------------------
// Texts and booleans

template <>
struct Codec<std::string> {
  static void write(std::string& out, const std::string& v) { write_string(out, v); }
  static Value to_value(const std::string& v) { return Value(valid_utf8(v)); }
  static ReadResult<void> read(Reader& in, std::string& out) {
    auto s = TRY(in.scalar());
    if (s.kind != Scalar::Kind::String) return std::unexpected(in.error_here(invalid_type(s, "a string")));
    out = std::move(s.text);
    return {};
  }
  static DataType describe(TypeCollection&) { return DataType::of(DataType::Kind::String); }
  static void debug(std::string& out, const std::string& v) { debug_string(out, v); }
};

template <>
struct Codec<bool> {
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static Value to_value(bool v) { return Value(v); }
  static ReadResult<void> read(Reader& in, bool& out) {
    auto s = TRY(in.scalar());
    if (s.kind != Scalar::Kind::Bool) return std::unexpected(in.error_here(invalid_type(s, "a boolean")));
    out = s.boolean;
    return {};
  }
  static DataType describe(TypeCollection&) { return DataType::of(DataType::Kind::Boolean); }
  static void debug(std::string& out, bool v) { out += v ? "true" : "false"; }
};

// ---------------------------------------------------------------------------
// Integers: read only from whole numbers in range. The expected part of the
// messages names the kind: "i32", "i64", "u32", "u64" and so on.

namespace detail {

template <std::integral T>
ReadResult<void> read_integer(Reader& in, T& out, std::string_view kind) {
  auto s = TRY(in.scalar());
  if (s.kind == Scalar::Kind::Unsigned) {
    if (s.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(in.error_here(invalid_value(s, kind)));
    }
    out = static_cast<T>(s.unsigned_value);
    return {};
  }
  if (s.kind == Scalar::Kind::Signed) {
    if constexpr (std::is_signed_v<T>) {
      if (s.signed_value >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
        out = static_cast<T>(s.signed_value);
        return {};
      }
    }
    return std::unexpected(in.error_here(invalid_value(s, kind)));
  }
  return std::unexpected(in.error_here(invalid_type(s, kind)));
}

}  // namespace detail

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) struct Codec<T> {
  static std::string kind_name() { return fmt::format("{}{}", std::is_signed_v<T> ? 'i' : 'u', sizeof(T) * 8); }
  static void write(std::string& out, T v) { out += std::to_string(v); }
  static Value to_value(T v) {
    if constexpr (std::is_signed_v<T>) return Value(static_cast<std::int64_t>(v));
    else return Value(static_cast<std::uint64_t>(v));
  }
  static ReadResult<void> read(Reader& in, T& out) { return detail::read_integer(in, out, kind_name()); }
  static DataType describe(TypeCollection&) {
    // 64-bit integers reach the front end as plain numbers, never big integers.
    if constexpr (sizeof(T) == 8) return DataType::of(DataType::Kind::Number);
    else return DataType::integer(kind_name());
  }
  static void debug(std::string& out, T v) { out += std::to_string(v); }
};

// An unsigned machine-size count. It has the range of std::size_t, which on
// the platforms the program runs on is also the range of u64 (and the same
// C++ type), so it is a type of its own only to be named "usize" in reading
// messages. Described as a plain number, like every 64-bit integer.
struct Usize {
  std::size_t value = 0;
  constexpr Usize() = default;
  constexpr Usize(std::size_t v) : value(v) {}  // NOLINT: a count is assigned like a number
  auto operator<=>(const Usize&) const = default;
};

template <>
struct Codec<Usize> {
  static void write(std::string& out, Usize v) { out += std::to_string(v.value); }
  static Value to_value(Usize v) { return Value(static_cast<std::uint64_t>(v.value)); }
  static ReadResult<void> read(Reader& in, Usize& out) { return detail::read_integer(in, out.value, "usize"); }
  static DataType describe(TypeCollection&) { return DataType::of(DataType::Kind::Number); }
  static void debug(std::string& out, Usize v) { out += std::to_string(v.value); }
};

template <>
struct Codec<double> {
  static void write(std::string& out, double v) { write_float(out, v); }
  static Value to_value(double v) { return std::isfinite(v) ? Value(v) : Value(); }
  static ReadResult<void> read(Reader& in, double& out) {
    auto s = TRY(in.scalar());
    switch (s.kind) {
      case Scalar::Kind::Float:
        out = s.float_value;
        return {};
      case Scalar::Kind::Unsigned:
        out = static_cast<double>(s.unsigned_value);
        return {};
      case Scalar::Kind::Signed:
        out = static_cast<double>(s.signed_value);
        return {};
      default:
        return std::unexpected(in.error_here(invalid_type(s, "f64")));
    }
  }
  static DataType describe(TypeCollection&) { return DataType::of(DataType::Kind::Number); }
  static void debug(std::string& out, double v) { write_float(out, v); }
};

// Any JSON value, kept as it is (objects with their keys sorted).
template <>
struct Codec<Value> {
  static void write(std::string& out, const Value& v) { write_value(out, v); }
  static Value to_value(const Value& v) { return v; }
  static ReadResult<void> read(Reader& in, Value& out) {
    auto v = TRY(in.any_value());
    out = std::move(v);
    return {};
  }
  static DataType describe(TypeCollection&) { return DataType::of(DataType::Kind::Any); }
  static void debug(std::string& out, const Value& v) { write_value(out, v); }
};

// ---------------------------------------------------------------------------
// Optional values: absent is null; null reads as absent.

template <typename T>
struct Codec<std::optional<T>> {
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) Codec<T>::write(out, *v);
    else out += "null";
  }
  static Value to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : Value(); }
  static ReadResult<void> read(Reader& in, std::optional<T>& out) {
    auto null = TRY(in.take_null());
    if (null) {
      out.reset();
      return {};
    }
    T value{};
    TRY_VOID(Codec<T>::read(in, value));
    out = std::move(value);
    return {};
  }
  static DataType describe(TypeCollection& c) { return DataType::nullable(Codec<T>::describe(c)); }
  static void debug(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    Codec<T>::debug(out, *v);
    out += ')';
  }
};

// ---------------------------------------------------------------------------
// Clearable values of a partial update: the key missing leaves the stored
// value as it is (not given), null asks to clear it, a value replaces it.
// Give the field no default: a missing key reads as not given on its own.

template <typename T>
class Clearable {
 public:
  Clearable() = default;                                              // not given
  Clearable(T value) : state_(std::optional<T>(std::move(value))) {}  // NOLINT: set like a value
  static Clearable clear() {
    Clearable c;
    c.state_.emplace();
    return c;
  }

  bool given() const { return state_.has_value(); }
  bool clears() const { return state_.has_value() && !state_->has_value(); }
  // The value to store when given and not a clear request.
  const std::optional<T>& value() const {
    static const std::optional<T> none;
    return state_ ? *state_ : none;
  }
  // When given: what the stored value becomes (nothing for a clear request).
  const std::optional<std::optional<T>>& change() const { return state_; }

  bool operator==(const Clearable&) const = default;

 private:
  std::optional<std::optional<T>> state_;
};

template <typename T>
struct Codec<Clearable<T>> {
  // Not given and clear are both written null; a record that must tell them
  // apart on output leaves the not-given field out (skip_if_absent).
  static void write(std::string& out, const Clearable<T>& v) {
    if (v.value()) Codec<T>::write(out, *v.value());
    else out += "null";
  }
  static Value to_value(const Clearable<T>& v) { return v.value() ? Codec<T>::to_value(*v.value()) : Value(); }
  static ReadResult<void> read(Reader& in, Clearable<T>& out) {
    auto null = TRY(in.take_null());
    if (null) {
      out = Clearable<T>::clear();
      return {};
    }
    T value{};
    TRY_VOID(Codec<T>::read(in, value));
    out = Clearable<T>(std::move(value));
    return {};
  }
  static DataType describe(TypeCollection& c) { return DataType::nullable(Codec<T>::describe(c)); }
  // None (not given), Some(None) (clear), Some(Some(value)).
  static void debug(std::string& out, const Clearable<T>& v) {
    if (!v.given()) {
      out += "None";
      return;
    }
    if (v.clears()) {
      out += "Some(None)";
      return;
    }
    out += "Some(Some(";
    Codec<T>::debug(out, *v.value());
    out += "))";
  }
};

// ---------------------------------------------------------------------------
// Lists

template <typename T>
struct Codec<std::vector<T>> {
  static void write(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      Codec<T>::write(out, v[i]);
    }
    out += ']';
  }
  static Value to_value(const std::vector<T>& v) {
    Value array = Value::array();
    for (const auto& e : v) array.push_back(Codec<T>::to_value(e));
    return array;
  }
  static ReadResult<void> read(Reader& in, std::vector<T>& out) {
    auto s = TRY(in.scalar());
    if (s.kind != Scalar::Kind::Array) return std::unexpected(in.error_here(invalid_type(s, "a sequence")));
    TRY_VOID(in.begin_array());
    out.clear();
    while (true) {
      auto more = in.next_element();
      if (!more) return std::unexpected(in.abandon_array(std::move(more).error()));
      if (!*more) break;
      T element{};
      if (auto r = Codec<T>::read(in, element); !r) return std::unexpected(in.abandon_array(std::move(r).error()));
      out.push_back(std::move(element));
    }
    return in.end_array();
  }
  static DataType describe(TypeCollection& c) { return DataType::list(Codec<T>::describe(c)); }
  static void debug(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      Codec<T>::debug(out, v[i]);
    }
    out += ']';
  }
};

// ---------------------------------------------------------------------------
// Maps keyed by text: std::map keeps its entries sorted by key, an
// unordered_map writes them in no particular order.

template <typename M>
struct MapCodec {
  using T = typename M::mapped_type;
  static void write(std::string& out, const M& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ',';
      first = false;
      write_string(out, k);
      out += ':';
      Codec<T>::write(out, v);
    }
    out += '}';
  }
  static Value to_value(const M& m) {
    Value object = Value::object();
    for (const auto& [k, v] : m) object[valid_utf8(k)] = Codec<T>::to_value(v);
    return object;
  }
  static ReadResult<void> read(Reader& in, M& out) {
    auto s = TRY(in.scalar());
    if (s.kind != Scalar::Kind::Object) return std::unexpected(in.error_here(invalid_type(s, "a map")));
    TRY_VOID(in.begin_object());
    out.clear();
    while (true) {
      auto key = in.next_key();
      if (!key) return std::unexpected(in.abandon_object(std::move(key).error()));
      if (!*key) break;
      T value{};
      if (auto r = Codec<T>::read(in, value); !r) return std::unexpected(in.abandon_object(std::move(r).error()));
      out.insert_or_assign(std::move(**key), std::move(value));
    }
    return in.end_object();
  }
  static DataType describe(TypeCollection& c) { return DataType::map(Codec<T>::describe(c)); }
  static void debug(std::string& out, const M& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ", ";
      first = false;
      debug_string(out, k);
      out += ": ";
      Codec<T>::debug(out, v);
    }
    out += '}';
  }
};

template <typename T>
struct Codec<std::map<std::string, T>> : MapCodec<std::map<std::string, T>> {};

template <typename T>
struct Codec<std::unordered_map<std::string, T>> : MapCodec<std::unordered_map<std::string, T>> {};

// ---------------------------------------------------------------------------
// Entry points

// Compact JSON text, records in declared field order: shell command results,
// procedure outputs and event payloads.
template <Encodable T>
std::string to_text(const T& value) {
  std::string out;
  Codec<T>::write(out, value);
  return out;
}

// The generic value: everything the program turns into a generic value
// before writing it, such as state files and transcript records (keys in
// ascending byte order).
template <Encodable T>
Value to_value(const T& value) {
  return Codec<T>::to_value(value);
}

// Compact JSON text of the generic value (keys sorted at every depth).
template <Encodable T>
std::string to_sorted_text(const T& value, Style style = Style::Compact) {
  return dump(Codec<T>::to_value(value), style);
}

// Reads a parsed value (front-end input, files the program parsed): object
// members visited in ascending key order, the first failure ends the read.
template <Encodable T>
Result<T> from_value(const Value& value) {
  ValueReader reader(value);
  T out{};
  if (auto r = Codec<T>::read(reader, out); !r) return fail(std::move(r).error().message);
  return out;
}

// Reads JSON text directly (server replies): members in text order, a
// repeated field fails, only whitespace may follow the value, and messages
// end with " at line L column C".
template <Encodable T>
Result<T> from_text(std::string_view text) {
  TextReader reader(text);
  T out{};
  if (auto r = Codec<T>::read(reader, out); !r) return fail(reader.locate(std::move(r).error()).message);
  if (auto end = reader.finish(); !end) return fail(std::move(end).error().message);
  return out;
}

// Reads JSON text from outside whose records refuse a repeated key (the
// preference, onboarding and scan records the front end sends or the program
// stored): the text is parsed with the depth limit and with every object's
// keys unique ("duplicate field `x` at line L column C"), then read as
// from_value reads a parsed value (members in ascending key order).
template <Encodable T>
Result<T> from_input_text(std::string_view text) {
  auto value = parse(text, Keys::Unique);
  if (!value) return fail(std::move(value).error());
  return from_value<T>(*value);
}

// Describes a type into a collection; a named type yields a reference.
template <Encodable T>
DataType describe(TypeCollection& types) {
  return Codec<T>::describe(types);
}

// Debug text for log lines: the type name and the fields under their
// internal names. Not a wire format.
template <Encodable T>
std::string debug_text(const T& value) {
  std::string out;
  Codec<T>::debug(out, value);
  return out;
}

}  // namespace ravlin::wire
