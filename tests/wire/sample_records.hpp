#pragma once
// Small records that exercise every rule of the core, declared the way
// shared records are.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wire/record.hpp"

namespace ravlin::wire::sample {

enum class One { Only };
enum class Two { Left, Right };
enum class Three { Red, Green, Blue };

struct Inner {
  std::string name;
  std::uint32_t count = 0;
  bool operator==(const Inner&) const = default;
};

struct Sample {
  std::string text;
  bool flag = false;
  std::uint32_t small = 0;
  std::int64_t signed_value = 0;
  std::uint64_t big = 0;
  std::optional<std::string> note;
  std::vector<Inner> items;
  Three colour = Three::Red;
  bool operator==(const Sample&) const = default;
};

// Every field takes the default record's value when missing.
struct Defaults {
  bool on = true;
  std::optional<std::string> label;
  std::uint64_t count = 7;
  bool operator==(const Defaults&) const = default;
};

struct Single {
  bool only = false;
  bool operator==(const Single&) const = default;
};

struct Enums {
  One one = One::Only;
  Two two = Two::Left;
  Three three = Three::Red;
  bool operator==(const Enums&) const = default;
};

// A named record referred to twice, a map, any JSON value and a field left
// out while absent.
struct Holder {
  std::vector<Inner> list;
  std::optional<Inner> maybe;
  std::map<std::string, std::string> env;
  Value any;
  std::optional<std::string> hidden;
  bool operator==(const Holder&) const = default;
};

// Refers to itself through a list.
struct Node {
  std::string name;
  std::vector<Node> children;
  bool operator==(const Node&) const = default;
};

struct Shape {
  struct Circle {
    double radius = 0;
    bool operator==(const Circle&) const = default;
  };
  struct Square {
    std::uint32_t side = 0;
    std::optional<std::string> label;
    bool operator==(const Square&) const = default;
  };
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  std::variant<Circle, Square, Empty> value = Circle{};
  bool operator==(const Shape&) const = default;
};

// The same alternatives written externally tagged.
struct Command {
  struct Move {
    std::int32_t dx = 0;
    bool operator==(const Move&) const = default;
  };
  struct Say {
    std::string text;
    bool operator==(const Say&) const = default;
  };
  std::variant<Move, Say> value = Move{};
  bool operator==(const Command&) const = default;
};

// A partial update: clearable fields, a machine-size count, a narrower
// integer described as a plain number and a secret kept out of debug text.
struct Patch {
  Clearable<std::string> label;
  Clearable<std::map<std::string, std::string>> tags;
  std::optional<Usize> count;
  Usize total;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> token;
  bool operator==(const Patch&) const = default;
};

const EnumInfo<One>& wire_info(Tag<One>);
const EnumInfo<Two>& wire_info(Tag<Two>);
const EnumInfo<Three>& wire_info(Tag<Three>);
const RecordInfo<Inner>& wire_info(Tag<Inner>);
const RecordInfo<Sample>& wire_info(Tag<Sample>);
const RecordInfo<Defaults>& wire_info(Tag<Defaults>);
const RecordInfo<Single>& wire_info(Tag<Single>);
const RecordInfo<Enums>& wire_info(Tag<Enums>);
const RecordInfo<Holder>& wire_info(Tag<Holder>);
const RecordInfo<Node>& wire_info(Tag<Node>);
const UnionInfo<Shape>& wire_info(Tag<Shape>);
const UnionInfo<Command>& wire_info(Tag<Command>);
const RecordInfo<Patch>& wire_info(Tag<Patch>);

}  // namespace ravlin::wire::sample
