#pragma once
// Declarative descriptions of records, enumerations and tagged unions, and
// the codecs that come from them. A record states its type name, doc text
// and fields (key, member, doc text, presence rules) once; its compact
// writer, generic value, readers, type description and debug text all follow
// from that description. See "Wire records" in DEVELOPERS.md.
//
// A description is returned by a function `wire_info(wire::Tag<T>)` declared
// next to the type (found by argument-dependent lookup) and defined in the
// type's .cpp file, where the per-field code is instantiated once.

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "wire/codec.hpp"

namespace ravlin::wire {

template <typename T>
struct Tag {};

// What a missing key (object form) or missing trailing element (array form)
// means for a field.
enum class Presence {
  Required,   // missing key: "missing field `key`"; missing element: "invalid length"
  Optional,   // std::optional members: missing key reads as absent; missing element: "invalid length"
  Defaulted,  // missing key or element keeps the value of the default-constructed record
};

namespace detail {

template <typename>
struct MemberPointer;
template <typename R, typename T>
struct MemberPointer<T R::*> {
  using Record = R;
  using Type = T;
};

// Members that may be absent: a missing key reads as absent.
template <typename T>
inline constexpr bool is_optional = false;
template <typename T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <typename T>
inline constexpr bool is_optional<Clearable<T>> = true;

template <typename T>
bool is_absent(const T&) {
  return false;
}
template <typename T>
bool is_absent(const std::optional<T>& v) {
  return !v.has_value();
}
template <typename T>
bool is_absent(const Clearable<T>& v) {
  return !v.given();
}

// A narrower integer type described as a plain number instead of its kind.
DataType as_plain_number(DataType type);

// "headCommitHash" -> "head_commit_hash"; "nix-darwin" -> "nix_darwin".
std::string snake_case(std::string_view key);
// "limitReached" -> "LimitReached"; "non_regular_target" -> "NonRegularTarget".
std::string upper_camel_case(std::string_view wire);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string_view>& names);
std::string location_text(const std::source_location& loc);

}  // namespace detail

namespace detail {

// A field with its record's type erased: the functions take the record by
// address. The per-field code (one small function per operation, calling the
// member type's codec) is instantiated where the description is defined;
// everything that walks a list of fields is compiled once, in record.cpp.
struct FieldSpec {
  std::string_view key;
  std::string name;  // internal snake_case name, for debug text
  std::string_view doc;
  Presence presence = Presence::Required;
  bool skip_when_absent = false;
  bool optional_in_description = false;
  bool plain_number_in_description = false;
  bool redact = false;

  void (*write)(std::string&, const void*) = nullptr;
  Value (*to_value)(const void*) = nullptr;
  ReadResult<void> (*read)(Reader&, void*) = nullptr;
  DataType (*describe)(TypeCollection&) = nullptr;
  void (*debug)(std::string&, const void*) = nullptr;
  void (*debug_redacted)(std::string&, const void*) = nullptr;
  bool (*absent)(const void*) = nullptr;
};

using Fields = std::vector<FieldSpec>;

}  // namespace detail

// One field of a record of type R (the type only keeps a field of one record
// out of another's description).
template <typename R>
struct Field : detail::FieldSpec {
  // A missing key or missing trailing array element keeps the value that
  // the default-constructed record holds (give it in the member initializer).
  Field or_default() const {
    Field f = *this;
    f.presence = Presence::Defaulted;
    return f;
  }
  // The key is left out of the object while the (optional) value is absent.
  Field skip_if_absent() const {
    Field f = *this;
    f.skip_when_absent = true;
    return f;
  }
  // The type description flags the field optional.
  Field marked_optional() const {
    Field f = *this;
    f.optional_in_description = true;
    return f;
  }
  // The type description names a narrower integer (u32, i32) a plain number.
  Field plain_number() const {
    Field f = *this;
    f.plain_number_in_description = true;
    return f;
  }
  // A secret: debug text shows "<redacted>" in place of a present value.
  Field redacted() const {
    Field f = *this;
    f.redact = true;
    return f;
  }
  // Internal name for debug text when it is not the snake_case of the key.
  Field named(std::string_view internal_name) const {
    Field f = *this;
    f.name = std::string(internal_name);
    return f;
  }
};

// One field: `wire::field<&GitStatus::branch>("branch", "Current branch name ...")`.
// A member that the record inherits is named with the record:
// `wire::field<&EvolutionTelemetry::state, EvolutionTelemetry>("state")`.
template <auto Member, typename R = typename detail::MemberPointer<decltype(Member)>::Record>
Field<R> field(std::string_view key, std::string_view doc = {}) {
  static_assert(std::is_base_of_v<typename detail::MemberPointer<decltype(Member)>::Record, R>,
                "the member is not one of the record's");
  using T = typename detail::MemberPointer<decltype(Member)>::Type;
  Field<R> f;
  f.key = key;
  f.name = detail::snake_case(key);
  f.doc = doc;
  f.presence = detail::is_optional<T> ? Presence::Optional : Presence::Required;
  f.write = [](std::string& out, const void* r) { Codec<T>::write(out, static_cast<const R*>(r)->*Member); };
  f.to_value = [](const void* r) { return Codec<T>::to_value(static_cast<const R*>(r)->*Member); };
  f.read = [](Reader& in, void* r) { return Codec<T>::read(in, static_cast<R*>(r)->*Member); };
  f.describe = [](TypeCollection& c) { return Codec<T>::describe(c); };
  f.debug = [](std::string& out, const void* r) { Codec<T>::debug(out, static_cast<const R*>(r)->*Member); };
  f.debug_redacted = [](std::string& out, const void* r) {
    const T& v = static_cast<const R*>(r)->*Member;
    if (detail::is_absent(v)) Codec<T>::debug(out, v);
    else if constexpr (detail::is_optional<T>) out += "Some(<redacted>)";
    else out += "<redacted>";
  };
  f.absent = [](const void* r) { return detail::is_absent(static_cast<const R*>(r)->*Member); };
  return f;
}

namespace detail {

template <typename R>
Fields field_list(std::initializer_list<Field<R>> fields) {
  Fields out;
  out.reserve(fields.size());
  for (const Field<R>& f : fields) out.push_back(f);
  return out;
}

}  // namespace detail

template <typename R>
struct RecordInfo {
  std::string_view name;
  std::string_view doc;
  detail::Fields fields;
  std::string location;
};

// A record: `wire::record<GitStatus>("GitStatus", "Comprehensive git repository status.", {fields...})`.
template <typename R>
RecordInfo<R> record(std::string_view name, std::string_view doc, std::initializer_list<Field<R>> fields,
                     std::source_location loc = std::source_location::current()) {
  return RecordInfo<R>{name, doc, detail::field_list(fields), detail::location_text(loc)};
}

template <typename T>
concept Record = requires {
  { wire_info(Tag<T>{}) } -> std::same_as<const RecordInfo<T>&>;
};

// ---------------------------------------------------------------------------
// Field lists: shared by records and by the variants of tagged unions
// (record.cpp).

namespace detail {

void write_fields(std::string& out, const Fields& fields, const void* record, bool& first);
void insert_fields(Value& object, const Fields& fields, const void* record);
void debug_fields(std::string& out, std::string_view name, const Fields& fields, const void* record);
std::vector<FieldType> describe_fields(TypeCollection& c, const Fields& fields);
// A record from an object (members in the reader's order; unknown keys
// skipped; a field met twice fails; after the last member the missing
// fields are checked in declaration order) or, in its place, an array (the
// elements are the fields in declaration order). `expected` names it in
// messages ("struct GitStatus").
ReadResult<void> read_record(Reader& in, std::string_view expected, const Fields& fields, void* record);

// Describes a named type once; later and recursive uses refer to it by id.
DataType describe_named(TypeCollection& c, std::string_view name, std::string_view doc, const std::string& location,
                        NamedType::Shape shape, const std::function<void(NamedType&)>& fill);

}  // namespace detail

template <Record R>
struct Codec<R> {
  static const RecordInfo<R>& info() { return wire_info(Tag<R>{}); }

  static void write(std::string& out, const R& v) {
    out += '{';
    bool first = true;
    detail::write_fields(out, info().fields, &v, first);
    out += '}';
  }
  static Value to_value(const R& v) {
    Value object = Value::object();
    detail::insert_fields(object, info().fields, &v);
    return object;
  }
  static ReadResult<void> read(Reader& in, R& out) {
    const auto& i = info();
    return detail::read_record(in, fmt::format("struct {}", i.name), i.fields, &out);
  }
  static DataType describe(TypeCollection& c) {
    const auto& i = info();
    return detail::describe_named(c, i.name, i.doc, i.location, NamedType::Shape::Struct,
                                  [&](NamedType& t) { t.fields = detail::describe_fields(c, i.fields); });
  }
  static void debug(std::string& out, const R& v) { detail::debug_fields(out, info().name, info().fields, &v); }
};

// ---------------------------------------------------------------------------
// Enumerations without data, written as a string naming the variant.

template <typename E>
struct VariantDecl {
  E value;
  std::string_view wire;
  std::string_view doc = {};
};

template <typename E>
struct EnumInfo {
  struct Variant {
    E value;
    std::string_view wire;
    std::string debug;  // the declared name: "LimitReached"
    std::string_view doc;
  };
  std::string_view name;
  std::string_view doc;
  std::vector<Variant> variants;
  std::string location;
  std::string expected;                 // the wire names for "unknown variant" messages
  std::vector<std::string_view> wires;  // the wire names, in the order of `variants`

  const Variant* find(E value) const {
    for (const auto& v : variants) {
      if (v.value == value) return &v;
    }
    return nullptr;
  }
  const Variant* find(std::string_view wire) const {
    for (const auto& v : variants) {
      if (v.wire == wire) return &v;
    }
    return nullptr;
  }
};

// An enumeration: `wire::enumeration<ChangeType>("ChangeType", "doc", {{ChangeType::New, "new", "File was added."},
// ...})`.
template <typename E>
EnumInfo<E> enumeration(std::string_view name, std::string_view doc, std::vector<VariantDecl<E>> variants,
                        std::source_location loc = std::source_location::current()) {
  EnumInfo<E> info{name, doc, {}, detail::location_text(loc), {}, {}};
  for (const auto& v : variants) {
    info.variants.push_back({v.value, v.wire, detail::upper_camel_case(v.wire), v.doc});
    info.wires.push_back(v.wire);
  }
  info.expected = detail::one_of(info.wires);
  return info;
}

template <typename T>
concept Enumeration = requires {
  { wire_info(Tag<T>{}) } -> std::same_as<const EnumInfo<T>&>;
};

namespace detail {

// The position in `wires` of the variant named by a string, or by an object
// whose one key names it with the value null (record.cpp).
ReadResult<void> read_enum(Reader& in, const std::vector<std::string_view>& wires, std::string_view expected,
                           std::size_t& index);

}  // namespace detail

template <Enumeration E>
struct Codec<E> {
  static const EnumInfo<E>& info() { return wire_info(Tag<E>{}); }
  static std::string_view wire_name(E v) {
    const auto* variant = info().find(v);
    return variant ? variant->wire : std::string_view();
  }

  static void write(std::string& out, E v) { write_string(out, wire_name(v)); }
  static Value to_value(E v) { return Value(std::string(wire_name(v))); }
  static ReadResult<void> read(Reader& in, E& out) {
    const auto& i = info();
    std::size_t index = 0;
    TRY_VOID(detail::read_enum(in, i.wires, i.expected, index));
    out = i.variants[index].value;
    return {};
  }
  static DataType describe(TypeCollection& c) {
    const auto& i = info();
    return detail::describe_named(c, i.name, i.doc, i.location, NamedType::Shape::Enum, [&](NamedType& t) {
      for (const auto& v : i.variants) t.variants.push_back(VariantType{std::string(v.wire), doc_text(v.doc), {}});
    });
  }
  static void debug(std::string& out, E v) {
    const auto* variant = info().find(v);
    out += variant ? variant->debug : std::string("?");
  }
};

// The wire name of an enumeration's value ("" for a value not described),
// and the value a wire name names (exactly; nothing for any other text).
template <Enumeration E>
std::string_view name_of(E value) {
  return Codec<E>::wire_name(value);
}
template <Enumeration E>
std::optional<E> enum_named(std::string_view name) {
  const auto* variant = Codec<E>::info().find(name);
  if (!variant) return std::nullopt;
  return variant->value;
}

// ---------------------------------------------------------------------------
// Tagged unions: a record `U` with a member `value` of type std::variant<A...>
// whose alternatives are records described by their fields. Internally
// tagged: one object holding the tag key (written first) and the variant's
// fields. Externally tagged: one object whose only key names the variant and
// whose value holds its fields.

enum class Tagging { Internal, External };

namespace detail {

// One variant of a union, with the union's type erased: the functions take
// the union by address.
struct AlternativeSpec {
  std::string_view wire;
  std::string debug;
  std::string_view doc;
  Fields fields;
  std::vector<std::string_view> keys;  // of its fields, in declaration order
  // The alternative's value inside the union (which holds this alternative).
  const void* (*get)(const void* u) = nullptr;
  // Reads the alternative's fields into a fresh value and, once all are
  // read, makes it the union's value.
  ReadResult<void> (*read)(Reader& in, std::string_view expected, const Fields& fields, void* u) = nullptr;
};

struct UnionSpec {
  std::string_view name;
  std::string_view doc;
  Tagging tagging = Tagging::Internal;
  std::string_view tag;
  std::vector<AlternativeSpec> alternatives;  // in the order of the variant's types
  std::string location;
  std::string expected;
  // The index of the alternative the union holds.
  std::size_t (*index)(const void* u) = nullptr;
};

// The codec of a union, compiled once (record.cpp).
void write_union(std::string& out, const UnionSpec& info, const void* u);
Value union_to_value(const UnionSpec& info, const void* u);
ReadResult<void> read_union(Reader& in, const UnionSpec& info, void* u);
DataType describe_union(TypeCollection& c, const UnionSpec& info);
void debug_union(std::string& out, const UnionSpec& info, const void* u);

template <typename A, typename V>
struct VariantIndex;
template <typename A, typename... Ts>
struct VariantIndex<A, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr std::array<bool, sizeof...(Ts)> same{std::is_same_v<A, Ts>...};
    for (std::size_t i = 0; i < same.size(); ++i) {
      if (same[i]) return i;
    }
    return sizeof...(Ts);
  }();
};

}  // namespace detail

template <typename U>
struct UnionInfo : detail::UnionSpec {};

template <typename U>
struct AlternativeDecl {
  std::size_t index;
  detail::AlternativeSpec alternative;
};

// One variant of a tagged union, with the fields of its alternative type:
// `wire::alternative<EvolveEventDetail, detail::Thinking>("thinking", {fields...})`.
template <typename U, typename A>
AlternativeDecl<U> alternative(std::string_view wire, std::initializer_list<Field<A>> fields,
                               std::string_view doc = {}) {
  using V = decltype(U::value);
  constexpr std::size_t index = detail::VariantIndex<A, V>::value;
  static_assert(index < std::variant_size_v<V>, "the alternative type is not one of the union's types");
  detail::AlternativeSpec alt;
  alt.wire = wire;
  alt.debug = detail::upper_camel_case(wire);
  alt.doc = doc;
  alt.fields = detail::field_list(fields);
  for (const auto& f : alt.fields) alt.keys.push_back(f.key);
  alt.get = [](const void* u) -> const void* { return &std::get<A>(static_cast<const U*>(u)->value); };
  alt.read = [](Reader& in, std::string_view expected, const detail::Fields& alt_fields, void* u) -> ReadResult<void> {
    A a{};
    TRY_VOID(detail::read_record(in, expected, alt_fields, &a));
    static_cast<U*>(u)->value = std::move(a);
    return {};
  };
  return AlternativeDecl<U>{index, std::move(alt)};
}

template <typename U>
UnionInfo<U> tagged_union(std::string_view name, std::string_view doc, Tagging tagging, std::string_view tag,
                          std::initializer_list<AlternativeDecl<U>> alternatives,
                          std::source_location loc = std::source_location::current()) {
  UnionInfo<U> info;
  info.name = name;
  info.doc = doc;
  info.tagging = tagging;
  info.tag = tag;
  info.location = detail::location_text(loc);
  info.alternatives.resize(alternatives.size());
  for (const auto& a : alternatives) info.alternatives.at(a.index) = a.alternative;
  std::vector<std::string_view> names;
  for (const auto& a : info.alternatives) names.push_back(a.wire);
  info.expected = detail::one_of(names);
  info.index = [](const void* u) { return static_cast<const U*>(u)->value.index(); };
  return info;
}

template <typename T>
concept TaggedUnion = requires {
  { wire_info(Tag<T>{}) } -> std::same_as<const UnionInfo<T>&>;
};

template <TaggedUnion U>
struct Codec<U> {
  static const UnionInfo<U>& info() { return wire_info(Tag<U>{}); }

  static void write(std::string& out, const U& u) { detail::write_union(out, info(), &u); }
  static Value to_value(const U& u) { return detail::union_to_value(info(), &u); }
  static ReadResult<void> read(Reader& in, U& out) { return detail::read_union(in, info(), &out); }
  static DataType describe(TypeCollection& c) { return detail::describe_union(c, info()); }
  static void debug(std::string& out, const U& u) { detail::debug_union(out, info(), &u); }
};

// A record whose rules refuse a key repeated in the text it is read from (the
// front end's input, a file the program stored) says so beside its
// description:
//
//   constexpr bool refuses_repeated_keys(wire::Tag<FileEntry>) { return true; }
//
// input_keys<T> is then Keys::Unique for the record, and for lists and
// optional values of it, so that whoever parses such text first keeps the
// repetition visible; for every other type it is Keys::LaterWins.
namespace detail {

template <typename T>
struct KeysOf {
  static constexpr bool unique() {
    if constexpr (requires { refuses_repeated_keys(Tag<T>{}); }) return refuses_repeated_keys(Tag<T>{});
    else return false;
  }
};
template <typename T>
struct KeysOf<std::vector<T>> : KeysOf<T> {};
template <typename T>
struct KeysOf<std::optional<T>> : KeysOf<T> {};

}  // namespace detail

template <typename T>
inline constexpr Keys input_keys = detail::KeysOf<T>::unique() ? Keys::Unique : Keys::LaterWins;

}  // namespace ravlin::wire
