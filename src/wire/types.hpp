#pragma once
// Type descriptions: the machine-readable named definitions of wire records
// that the RPC procedure layer attaches to its procedures and from which the
// front end's TypeScript declarations are generated.
//
// Describing a type into a collection yields a reference to its named
// definition; the collection then holds that definition and every named type
// it reaches, each once.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravlin::wire {

struct TypeId {
  std::string name;
  std::uint64_t number = 0;  // fixed per type: tells apart two types of one name
  auto operator<=>(const TypeId&) const = default;
};

// The type of a field as the front end sees it.
struct DataType {
  enum class Kind {
    String,
    Boolean,
    Number,     // 64-bit floating point: also every 64-bit integer
    Integer,    // a narrower integer, named by `name` ("u32", "i32")
    Any,        // any JSON value
    List,       // of inner[0]
    Nullable,   // inner[0] or null
    Map,        // from string to inner[0]
    Reference,  // the named type `reference`
  };
  Kind kind = Kind::Any;
  std::string name;
  TypeId reference;
  std::vector<DataType> inner;

  static DataType of(Kind kind) { return DataType{kind, {}, {}, {}}; }
  static DataType integer(std::string name) { return DataType{Kind::Integer, std::move(name), {}, {}}; }
  static DataType list(DataType element) { return DataType{Kind::List, {}, {}, {std::move(element)}}; }
  static DataType nullable(DataType inner) { return DataType{Kind::Nullable, {}, {}, {std::move(inner)}}; }
  static DataType map(DataType value) { return DataType{Kind::Map, {}, {}, {std::move(value)}}; }
  static DataType reference_to(TypeId id) { return DataType{Kind::Reference, {}, std::move(id), {}}; }

  bool operator==(const DataType&) const = default;
};

// Doc texts hold what follows the documentation-comment marker: every
// non-empty line begins with one blank.
std::string doc_text(std::string_view plain);

struct FieldType {
  std::string key;
  std::string doc;
  DataType type;
  bool optional = false;
  bool flatten = false;
  bool deprecated = false;
  bool operator==(const FieldType&) const = default;
};

struct VariantType {
  std::string name;  // wire name
  std::string doc;
  std::vector<FieldType> fields;  // unions only
  bool operator==(const VariantType&) const = default;
};

struct NamedType {
  enum class Shape {
    Struct,         // fields
    Enum,           // variants without data, written as strings
    InternalUnion,  // variants with fields, tag key `tag` inside the object
    ExternalUnion,  // variants with fields, one key naming the variant
  };
  TypeId id;
  std::string doc;
  std::string location;  // "file:line:column" of the description
  Shape shape = Shape::Struct;
  std::vector<FieldType> fields;
  std::vector<VariantType> variants;
  std::string tag;
  bool operator==(const NamedType&) const = default;
};

class TypeCollection {
 public:
  // True when the type is there, finished or still being built.
  bool contains(const TypeId& id) const { return types_.contains(id); }
  // Stores a placeholder while the definition is built.
  void reserve(const TypeId& id) { types_.try_emplace(id); }
  void define(NamedType type);

  const NamedType* find(const TypeId& id) const;
  const NamedType* find(std::string_view name) const;
  // Every finished definition, ordered by name.
  std::vector<const NamedType*> definitions() const;
  std::size_t size() const { return types_.size(); }

 private:
  std::map<TypeId, std::optional<NamedType>> types_;
};

// A fixed number for a type, from its name and place of definition.
std::uint64_t type_number(std::string_view name, std::string_view location);

}  // namespace ravlin::wire
