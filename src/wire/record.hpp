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

template <typename R>
struct Field {
  std::string_view key;
  std::string name;  // internal snake_case name, for debug text
  std::string_view doc;
  Presence presence = Presence::Required;
  bool skip_when_absent = false;
  bool optional_in_description = false;
  bool plain_number_in_description = false;
  bool redact = false;

  void (*write)(std::string&, const R&) = nullptr;
  Value (*to_value)(const R&) = nullptr;
  ReadResult<void> (*read)(Reader&, R&) = nullptr;
  DataType (*describe)(TypeCollection&) = nullptr;
  void (*debug)(std::string&, const R&) = nullptr;
  void (*debug_redacted)(std::string&, const R&) = nullptr;
  bool (*absent)(const R&) = nullptr;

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
template <auto Member>
Field<typename detail::MemberPointer<decltype(Member)>::Record> field(std::string_view key,
                                                                      std::string_view doc = {}) {
  using R = typename detail::MemberPointer<decltype(Member)>::Record;
  using T = typename detail::MemberPointer<decltype(Member)>::Type;
  Field<R> f;
  f.key = key;
  f.name = detail::snake_case(key);
  f.doc = doc;
  f.presence = detail::is_optional<T> ? Presence::Optional : Presence::Required;
  f.write = [](std::string& out, const R& r) { Codec<T>::write(out, r.*Member); };
  f.to_value = [](const R& r) { return Codec<T>::to_value(r.*Member); };
  f.read = [](Reader& in, R& r) { return Codec<T>::read(in, r.*Member); };
  f.describe = [](TypeCollection& c) { return Codec<T>::describe(c); };
  f.debug = [](std::string& out, const R& r) { Codec<T>::debug(out, r.*Member); };
  f.debug_redacted = [](std::string& out, const R& r) {
    if (detail::is_absent(r.*Member)) Codec<T>::debug(out, r.*Member);
    else if constexpr (detail::is_optional<T>) out += "Some(<redacted>)";
    else out += "<redacted>";
  };
  f.absent = [](const R& r) { return detail::is_absent(r.*Member); };
  return f;
}

template <typename R>
struct RecordInfo {
  std::string_view name;
  std::string_view doc;
  std::vector<Field<R>> fields;
  std::string location;
};

// A record: `wire::record<GitStatus>("GitStatus", "Comprehensive git repository status.", {fields...})`.
template <typename R>
RecordInfo<R> record(std::string_view name, std::string_view doc, std::vector<Field<R>> fields,
                     std::source_location loc = std::source_location::current()) {
  return RecordInfo<R>{name, doc, std::move(fields), detail::location_text(loc)};
}

template <typename T>
concept Record = requires {
  { wire_info(Tag<T>{}) } -> std::same_as<const RecordInfo<T>&>;
};

// ---------------------------------------------------------------------------
// Field lists: shared by records and by the variants of tagged unions.

namespace detail {

template <typename R>
void write_fields(std::string& out, const std::vector<Field<R>>& fields, const R& v, bool& first) {
  for (const auto& f : fields) {
    if (f.skip_when_absent && f.absent(v)) continue;
    if (!first) out += ',';
    first = false;
    write_string(out, f.key);
    out += ':';
    f.write(out, v);
  }
}

template <typename R>
void insert_fields(Value& object, const std::vector<Field<R>>& fields, const R& v) {
  for (const auto& f : fields) {
    if (f.skip_when_absent && f.absent(v)) continue;
    object[std::string(f.key)] = f.to_value(v);
  }
}

template <typename R>
void debug_fields(std::string& out, std::string_view name, const std::vector<Field<R>>& fields, const R& v) {
  out += name;
  if (fields.empty()) return;
  out += " { ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fields[i].name;
    out += ": ";
    (fields[i].redact ? fields[i].debug_redacted : fields[i].debug)(out, v);
  }
  out += " }";
}

// Describes a named type once; later and recursive uses refer to it by id.
template <typename Info, typename Fill>
DataType describe_named(TypeCollection& c, const Info& i, NamedType::Shape shape, Fill&& fill) {
  TypeId id{std::string(i.name), type_number(i.name, i.location)};
  if (c.contains(id)) return DataType::reference_to(id);
  c.reserve(id);
  NamedType t;
  t.id = id;
  t.doc = doc_text(i.doc);
  t.location = i.location;
  t.shape = shape;
  fill(t);
  c.define(std::move(t));
  return DataType::reference_to(id);
}

template <typename R>
std::vector<FieldType> describe_fields(TypeCollection& c, const std::vector<Field<R>>& fields) {
  std::vector<FieldType> out;
  out.reserve(fields.size());
  for (const auto& f : fields) {
    DataType type = f.describe(c);
    if (f.plain_number_in_description) type = as_plain_number(std::move(type));
    out.push_back(FieldType{std::string(f.key), doc_text(f.doc), std::move(type), f.optional_in_description, false, false});
  }
  return out;
}

// Object form: members in the reader's order; unknown keys skipped; a field
// met twice fails; after the last member the missing fields are checked in
// declaration order.
template <typename R>
ReadResult<void> read_object_fields(Reader& in, const std::vector<Field<R>>& fields, R& out) {
  std::vector<char> seen(fields.size(), 0);
  while (true) {
    auto key = TRY(in.next_key());
    if (!key) break;
    std::size_t index = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key == *key) {
        index = i;
        break;
      }
    }
    if (index == fields.size()) {
      TRY_VOID(in.skip_value());
      continue;
    }
    if (seen[index]) return read_failure(fmt::format("duplicate field `{}`", fields[index].key));
    seen[index] = 1;
    TRY_VOID(fields[index].read(in, out));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].presence == Presence::Required) {
      return read_failure(fmt::format("missing field `{}`", fields[i].key));
    }
  }
  return {};
}

// Array form: the elements are the fields in declaration order.
template <typename R>
ReadResult<void> read_array_fields(Reader& in, std::string_view expected, const std::vector<Field<R>>& fields, R& out) {
  std::size_t present = 0;
  bool exhausted = false;
  for (const auto& f : fields) {
    if (!exhausted) {
      auto more = TRY(in.next_element());
      exhausted = !more;
    }
    if (exhausted) {
      if (f.presence == Presence::Defaulted) continue;
      return read_failure(fmt::format("invalid length {}, expected {} with {} element{}", present, expected,
                                      fields.size(), fields.size() == 1 ? "" : "s"));
    }
    TRY_VOID(f.read(in, out));
    ++present;
  }
  return {};
}

// A record from an object or, in its place, an array. `expected` names it in
// messages ("struct GitStatus").
template <typename R>
ReadResult<void> read_record(Reader& in, std::string_view expected, const std::vector<Field<R>>& fields, R& out) {
  auto s = TRY(in.scalar());
  if (s.kind == Scalar::Kind::Object) {
    TRY_VOID(in.begin_object());
    if (auto r = read_object_fields(in, fields, out); !r) return std::unexpected(in.abandon_object(std::move(r).error()));
    return in.end_object();
  }
  if (s.kind == Scalar::Kind::Array) {
    TRY_VOID(in.begin_array());
    if (auto r = read_array_fields(in, expected, fields, out); !r) {
      return std::unexpected(in.abandon_array(std::move(r).error()));
    }
    return in.end_array();
  }
  return std::unexpected(in.error_here(invalid_type(s, expected)));
}

}  // namespace detail

template <Record R>
struct Codec<R> {
  static const RecordInfo<R>& info() { return wire_info(Tag<R>{}); }

  static void write(std::string& out, const R& v) {
    out += '{';
    bool first = true;
    detail::write_fields(out, info().fields, v, first);
    out += '}';
  }
  static Value to_value(const R& v) {
    Value object = Value::object();
    detail::insert_fields(object, info().fields, v);
    return object;
  }
  static ReadResult<void> read(Reader& in, R& out) {
    const auto& i = info();
    return detail::read_record(in, fmt::format("struct {}", i.name), i.fields, out);
  }
  static DataType describe(TypeCollection& c) {
    const auto& i = info();
    return detail::describe_named(c, i, NamedType::Shape::Struct,
                                  [&](NamedType& t) { t.fields = detail::describe_fields(c, i.fields); });
  }
  static void debug(std::string& out, const R& v) { detail::debug_fields(out, info().name, info().fields, v); }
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
  std::string expected;  // the wire names for "unknown variant" messages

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

// An enumeration: `wire::enumeration<ChangeType>("ChangeType", "doc", {{ChangeType::New, "new", "File was added."}, ...})`.
template <typename E>
EnumInfo<E> enumeration(std::string_view name, std::string_view doc, std::vector<VariantDecl<E>> variants,
                        std::source_location loc = std::source_location::current()) {
  EnumInfo<E> info{name, doc, {}, detail::location_text(loc), {}};
  std::vector<std::string_view> names;
  for (const auto& v : variants) {
    info.variants.push_back({v.value, v.wire, detail::upper_camel_case(v.wire), v.doc});
    names.push_back(v.wire);
  }
  info.expected = detail::one_of(names);
  return info;
}

template <typename T>
concept Enumeration = requires {
  { wire_info(Tag<T>{}) } -> std::same_as<const EnumInfo<T>&>;
};

template <Enumeration E>
struct Codec<E> {
  static const EnumInfo<E>& info() { return wire_info(Tag<E>{}); }
  static std::string_view wire_name(E v) {
    const auto* variant = info().find(v);
    return variant ? variant->wire : std::string_view();
  }

  static void write(std::string& out, E v) { write_string(out, wire_name(v)); }
  static Value to_value(E v) { return Value(std::string(wire_name(v))); }
  // From a string naming a variant, or an object whose one key names it with
  // the value null.
  static ReadResult<void> read(Reader& in, E& out) {
    const auto& i = info();
    auto s = TRY(in.scalar());
    auto by_name = [&](const std::string& name) -> ReadResult<void> {
      const auto* variant = i.find(std::string_view(name));
      if (!variant) return std::unexpected(in.error_here(fmt::format("unknown variant `{}`, expected {}", name, i.expected)));
      out = variant->value;
      return {};
    };
    if (s.kind == Scalar::Kind::String) return by_name(s.text);
    if (s.kind != Scalar::Kind::Object) return std::unexpected(in.error_here(invalid_type(s, "string or map")));
    const auto single_key = [&] { return read_failure("invalid value: map, expected map with a single key"); };
    if (auto size = in.object_size(); size && *size != 1) return std::unexpected(in.error_here(single_key().error().message));
    TRY_VOID(in.begin_object());
    auto body = [&]() -> ReadResult<void> {
      auto key = TRY(in.next_key());
      if (!key) return single_key();
      TRY_VOID(by_name(*key));
      auto null = TRY(in.take_null());
      if (!null) {
        auto found = TRY(in.scalar());
        return std::unexpected(in.error_here(invalid_type(found, "unit")));
      }
      auto next = TRY(in.next_key());
      if (next) return single_key();
      return {};
    };
    if (auto r = body(); !r) return std::unexpected(in.abandon_object(std::move(r).error()));
    return in.end_object();
  }
  static DataType describe(TypeCollection& c) {
    const auto& i = info();
    return detail::describe_named(c, i, NamedType::Shape::Enum, [&](NamedType& t) {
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

template <typename U>
struct UnionInfo {
  struct Alternative {
    std::string_view wire;
    std::string debug;
    std::string_view doc;
    std::size_t field_count = 0;
    std::vector<std::string_view> keys;  // of its fields, in declaration order
    std::function<void(std::string&, const U&, bool&)> write_fields;
    std::function<void(Value&, const U&)> insert_fields;
    std::function<ReadResult<void>(Reader&, std::string_view expected, U&)> read;
    std::function<std::vector<FieldType>(TypeCollection&)> describe_fields;
    std::function<void(std::string&, const U&)> debug_fields;
  };
  std::string_view name;
  std::string_view doc;
  Tagging tagging = Tagging::Internal;
  std::string_view tag;
  std::vector<Alternative> alternatives;  // in the order of the variant's types
  std::string location;
  std::string expected;
};

namespace detail {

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
struct AlternativeDecl {
  std::size_t index;
  typename UnionInfo<U>::Alternative alternative;
};

// One variant of a tagged union, with the fields of its alternative type:
// `wire::alternative<EvolveEventDetail, detail::Thinking>("thinking", {fields...})`.
template <typename U, typename A>
AlternativeDecl<U> alternative(std::string_view wire, std::vector<Field<A>> fields, std::string_view doc = {}) {
  using V = decltype(U::value);
  constexpr std::size_t index = detail::VariantIndex<A, V>::value;
  static_assert(index < std::variant_size_v<V>, "the alternative type is not one of the union's types");
  typename UnionInfo<U>::Alternative alt;
  alt.wire = wire;
  alt.debug = detail::upper_camel_case(wire);
  alt.doc = doc;
  alt.field_count = fields.size();
  for (const auto& f : fields) alt.keys.push_back(f.key);
  alt.write_fields = [fields](std::string& out, const U& u, bool& first) {
    detail::write_fields(out, fields, std::get<A>(u.value), first);
  };
  alt.insert_fields = [fields](Value& object, const U& u) { detail::insert_fields(object, fields, std::get<A>(u.value)); };
  alt.read = [fields](Reader& in, std::string_view expected, U& u) -> ReadResult<void> {
    A a{};
    TRY_VOID(detail::read_record(in, expected, fields, a));
    u.value = std::move(a);
    return {};
  };
  alt.describe_fields = [fields](TypeCollection& c) { return detail::describe_fields(c, fields); };
  alt.debug_fields = [fields, debug = alt.debug](std::string& out, const U& u) {
    detail::debug_fields(out, debug, fields, std::get<A>(u.value));
  };
  return AlternativeDecl<U>{index, std::move(alt)};
}

template <typename U>
UnionInfo<U> tagged_union(std::string_view name, std::string_view doc, Tagging tagging, std::string_view tag,
                          std::vector<AlternativeDecl<U>> alternatives,
                          std::source_location loc = std::source_location::current()) {
  UnionInfo<U> info;
  info.name = name;
  info.doc = doc;
  info.tagging = tagging;
  info.tag = tag;
  info.location = detail::location_text(loc);
  info.alternatives.resize(alternatives.size());
  for (auto& a : alternatives) info.alternatives.at(a.index) = std::move(a.alternative);
  std::vector<std::string_view> names;
  for (const auto& a : info.alternatives) names.push_back(a.wire);
  info.expected = detail::one_of(names);
  return info;
}

template <typename T>
concept TaggedUnion = requires {
  { wire_info(Tag<T>{}) } -> std::same_as<const UnionInfo<T>&>;
};

template <TaggedUnion U>
struct Codec<U> {
  static const UnionInfo<U>& info() { return wire_info(Tag<U>{}); }
  static const typename UnionInfo<U>::Alternative& current(const U& u) { return info().alternatives.at(u.value.index()); }

  static void write(std::string& out, const U& u) {
    const auto& i = info();
    const auto& alt = current(u);
    out += '{';
    write_string(out, i.tagging == Tagging::Internal ? i.tag : alt.wire);
    out += ':';
    if (i.tagging == Tagging::Internal) {
      write_string(out, alt.wire);
      bool first = false;
      alt.write_fields(out, u, first);
    } else {
      out += '{';
      bool first = true;
      alt.write_fields(out, u, first);
      out += '}';
    }
    out += '}';
  }
  static Value to_value(const U& u) {
    const auto& i = info();
    const auto& alt = current(u);
    Value object = Value::object();
    if (i.tagging == Tagging::Internal) {
      object[std::string(i.tag)] = std::string(alt.wire);
      alt.insert_fields(object, u);
    } else {
      Value inner = Value::object();
      alt.insert_fields(inner, u);
      object[std::string(alt.wire)] = std::move(inner);
    }
    return object;
  }
  static ReadResult<void> read(Reader& in, U& out) {
    const auto& i = info();
    auto find = [&](std::string_view wire) -> const typename UnionInfo<U>::Alternative* {
      for (const auto& a : i.alternatives) {
        if (a.wire == wire) return &a;
      }
      return nullptr;
    };
    auto expected_variant = [&](const typename UnionInfo<U>::Alternative& a) {
      return fmt::format("struct variant {}::{}", i.name, a.debug);
    };
    if (i.tagging == Tagging::Internal) {
      // The tag may come anywhere in the object: take the whole object first.
      auto s = TRY(in.scalar());
      if (s.kind != Scalar::Kind::Object) {
        return std::unexpected(in.error_here(invalid_type(s, fmt::format("internally tagged enum {}", i.name))));
      }
      // Members are kept in text order; a key met again is remembered with
      // the place it was met, and is an error when it is the tag or a field
      // of the variant the tag names (keys nobody reads may repeat, as in
      // plain records).
      TRY_VOID(in.begin_object());
      Value whole = Value::object();
      std::vector<std::pair<std::string, ReadError>> repeated;
      auto members = [&]() -> ReadResult<void> {
        while (true) {
          auto key = TRY(in.next_key());
          if (!key) return {};
          if (whole.contains(*key)) {
            repeated.emplace_back(*key, in.error_here(fmt::format("duplicate field `{}`", *key)));
          }
          whole[std::move(*key)] = TRY(in.any_value());
        }
      };
      if (auto r = members(); !r) return std::unexpected(in.abandon_object(std::move(r).error()));
      TRY_VOID(in.end_object());
      const Value* object = &whole;
      for (const auto& [key, error] : repeated) {
        if (key == i.tag) return std::unexpected(error);
      }
      auto tag = object->find(std::string(i.tag));
      if (tag == object->end()) return std::unexpected(in.error_here(fmt::format("missing field `{}`", i.tag)));
      if (!tag->is_string()) {
        ValueReader tag_reader(*tag);
        return std::unexpected(in.error_here(invalid_type(*tag_reader.scalar(), "variant identifier")));
      }
      const auto* alt = find(tag->get_ref<const std::string&>());
      if (!alt) {
        return std::unexpected(in.error_here(
            fmt::format("unknown variant `{}`, expected {}", tag->get_ref<const std::string&>(), i.expected)));
      }
      for (const auto& [key, error] : repeated) {
        if (std::find(alt->keys.begin(), alt->keys.end(), key) != alt->keys.end()) return std::unexpected(error);
      }
      ValueReader fields(*object);
      if (auto r = alt->read(fields, expected_variant(*alt), out); !r) return std::unexpected(in.error_here(r.error().message));
      return {};
    }
    auto s = TRY(in.scalar());
    if (s.kind != Scalar::Kind::Object) return std::unexpected(in.error_here(invalid_type(s, "string or map")));
    if (auto size = in.object_size(); size && *size != 1) {
      return std::unexpected(in.error_here("invalid value: map, expected map with a single key"));
    }
    TRY_VOID(in.begin_object());
    auto body = [&]() -> ReadResult<void> {
      auto key = TRY(in.next_key());
      if (!key) return read_failure("invalid value: map, expected map with a single key");
      const auto* alt = find(*key);
      if (!alt) return std::unexpected(in.error_here(fmt::format("unknown variant `{}`, expected {}", *key, i.expected)));
      TRY_VOID(alt->read(in, expected_variant(*alt), out));
      auto next = TRY(in.next_key());
      if (next) return read_failure("invalid value: map, expected map with a single key");
      return {};
    };
    if (auto r = body(); !r) return std::unexpected(in.abandon_object(std::move(r).error()));
    return in.end_object();
  }
  static DataType describe(TypeCollection& c) {
    const auto& i = info();
    const auto shape = i.tagging == Tagging::Internal ? NamedType::Shape::InternalUnion : NamedType::Shape::ExternalUnion;
    return detail::describe_named(c, i, shape, [&](NamedType& t) {
      t.tag = std::string(i.tag);
      for (const auto& a : i.alternatives) {
        t.variants.push_back(VariantType{std::string(a.wire), doc_text(a.doc), a.describe_fields(c)});
      }
    });
  }
  static void debug(std::string& out, const U& u) { current(u).debug_fields(out, u); }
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
