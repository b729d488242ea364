// The parts of record, enumeration and union codecs that do not depend on
// the described type: they walk a description's field list and reach the
// value through the fields' functions. Compiled once here instead of once per
// described type.
#include "wire/record.hpp"

#include <algorithm>
#include <utility>

namespace ravlin::wire::detail {

namespace {

// Object form: members in the reader's order; unknown keys skipped; a field
// met twice (or that the text repeated, for a parsed value that kept only
// its later value) fails; after the last member the missing fields are
// checked in declaration order.
ReadResult<void> read_object_fields(Reader& in, const Fields& fields, void* out) {
  // One flag per field, at the same index as in `fields`. The flags serve both the duplicate check
  // inside the loop and the search for missing fields after it.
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
    // An unknown key is not recorded, but its value must still be consumed before `next_key` may
    // be called again.
    if (index == fields.size()) {
      TRY_VOID(in.skip_value());
      continue;
    }
    // Tested before the field is read, so a second value does not overwrite the first. The failure
    // carries no place yet; `read_record` passes it to `abandon_object`, which adds one.
    if (seen[index]) return read_failure(fmt::format("duplicate field `{}`", fields[index].key));
    // Must be asked before the field's own read: that read may go through nested objects, and the
    // answer belongs to the key `next_key` gave last.
    if (const ReadError* repeated = in.repeated_key()) return std::unexpected(*repeated);
    seen[index] = 1;
    TRY_VOID(fields[index].read(in, out));
  }
  // Only a Required field fails here. The others keep whatever `out` already held for them.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].presence == Presence::Required) {
      return read_failure(fmt::format("missing field `{}`", fields[i].key));
    }
  }
  return {};
}

// Array form: the elements are the fields in declaration order.
ReadResult<void> read_array_fields(Reader& in, std::string_view expected, const Fields& fields, void* out) {
  std::size_t present = 0;
  // Once the end is met, `next_element` is not asked again; the loop goes on only to judge the
  // fields that got no element.
  bool exhausted = false;
  for (const auto& f : fields) {
    if (!exhausted) {
      auto more = TRY(in.next_element());
      exhausted = !more;
    }
    if (exhausted) {
      // Skipping one defaulted field does not end the check. With fields required, defaulted,
      // required and an array of one element, the second is passed over and the third fails with
      // "invalid length 1, expected ... with 3 elements".
      if (f.presence == Presence::Defaulted) continue;
      return read_failure(fmt::format("invalid length {}, expected {} with {} element{}", present, expected,
                                      fields.size(), fields.size() == 1 ? "" : "s"));
    }
    TRY_VOID(f.read(in, out));
    ++present;
  }
  // Surplus elements are not looked for here; `end_array` in `read_record` refuses them.
  return {};
}

// The number from `info.index` is a position in `alternatives`, so both must keep the same order.
// Writing, conversion and debug output all pick their alternative through here.
const AlternativeSpec& current(const UnionSpec& info, const void* u) { return info.alternatives.at(info.index(u)); }

}  // namespace

// Writes members without the surrounding braces. `first` is shared with the caller: pass false
// when a member is already written, so that the first field gets a comma. Skipped fields leave it
// untouched, so no stray comma appears.
void write_fields(std::string& out, const Fields& fields, const void* record, bool& first) {
  for (const auto& f : fields) {
    if (f.skip_when_absent && f.absent(record)) continue;
    if (!first) out += ',';
    first = false;
    write_string(out, f.key);
    out += ':';
    f.write(out, record);
  }
}

// Assigns by key, so a field replaces a member of the same key already in `object`. Fields of an
// internally tagged variant therefore need keys that differ from the tag.
void insert_fields(Value& object, const Fields& fields, const void* record) {
  for (const auto& f : fields) {
    if (f.skip_when_absent && f.absent(record)) continue;
    object[std::string(f.key)] = f.to_value(record);
  }
}

// Gives `Name { a: 1, b: 2 }`, or the bare name when there are no fields. Fields appear under
// `name`, not under the wire `key`.
void debug_fields(std::string& out, std::string_view name, const Fields& fields, const void* record) {
  out += name;
  if (fields.empty()) return;
  out += " { ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fields[i].name;
    out += ": ";
    (fields[i].redact ? fields[i].debug_redacted : fields[i].debug)(out, record);
  }
  out += " }";
}

DataType describe_named(TypeCollection& c, std::string_view name, std::string_view doc, const std::string& location,
                        NamedType::Shape shape, const std::function<void(NamedType&)>& fill) {
  TypeId id{std::string(name), type_number(name, location)};
  if (c.contains(id)) return DataType::reference_to(id);
  // The id is taken before `fill` runs, because `fill` may describe fields that lead back to this
  // type. The nested call can then stop at the `contains` test instead of recursing without end.
  c.reserve(id);
  NamedType t;
  t.id = id;
  t.doc = doc_text(doc);
  t.location = location;
  t.shape = shape;
  fill(t);
  // The description is built in a local and handed over complete, so types that `fill` adds to the
  // collection meanwhile cannot disturb it.
  c.define(std::move(t));
  return DataType::reference_to(id);
}

std::vector<FieldType> describe_fields(TypeCollection& c, const Fields& fields) {
  std::vector<FieldType> out;
  out.reserve(fields.size());
  for (const auto& f : fields) {
    DataType type = f.describe(c);
    if (f.plain_number_in_description) type = as_plain_number(std::move(type));
    out.push_back(
        FieldType{std::string(f.key), doc_text(f.doc), std::move(type), f.optional_in_description, false, false});
  }
  return out;
}

// `scalar` only reports a container, so the matching begin call must follow. A failure inside goes
// through abandon, success through end. Fields read before a failure stay written in `record`.
ReadResult<void> read_record(Reader& in, std::string_view expected, const Fields& fields, void* record) {
  auto s = TRY(in.scalar());
  if (s.kind == Scalar::Kind::Object) {
    TRY_VOID(in.begin_object());
    if (auto r = read_object_fields(in, fields, record); !r)
      return std::unexpected(in.abandon_object(std::move(r).error()));
    return in.end_object();
  }
  if (s.kind == Scalar::Kind::Array) {
    TRY_VOID(in.begin_array());
    if (auto r = read_array_fields(in, expected, fields, record); !r) {
      return std::unexpected(in.abandon_array(std::move(r).error()));
    }
    return in.end_array();
  }
  return std::unexpected(in.error_here(invalid_type(s, expected)));
}

// Accepts the bare name or an object with that name as its single key and null as its value.
// `index` becomes the name's position in `wires`; in the object form it is set before the value is
// checked, so use it only on success.
ReadResult<void> read_enum(Reader& in, const std::vector<std::string_view>& wires, std::string_view expected,
                           std::size_t& index) {
  auto s = TRY(in.scalar());
  auto by_name = [&](const std::string& name) -> ReadResult<void> {
    const auto found = std::find(wires.begin(), wires.end(), std::string_view(name));
    if (found == wires.end()) {
      return std::unexpected(in.error_here(fmt::format("unknown variant `{}`, expected {}", name, expected)));
    }
    index = static_cast<std::size_t>(found - wires.begin());
    return {};
  };
  if (s.kind == Scalar::Kind::String) return by_name(s.text);
  if (s.kind != Scalar::Kind::Object) return std::unexpected(in.error_here(invalid_type(s, "string or map")));
  const auto single_key = [&] { return read_failure("invalid value: map, expected map with a single key"); };
  // A source that knows its size is refused before the object is opened, so nothing has to be
  // abandoned. Text gives no size and is checked by the `next_key` calls in `body`.
  if (auto size = in.object_size(); size && *size != 1)
    return std::unexpected(in.error_here(single_key().error().message));
  TRY_VOID(in.begin_object());
  auto body = [&]() -> ReadResult<void> {
    auto key = TRY(in.next_key());
    if (!key) return single_key();
    TRY_VOID(by_name(*key));
    auto null = TRY(in.take_null());
    if (!null) {
      // Read only to name what was found: `{"a": 5}` is reported as integer `5` where unit was
      // expected.
      auto found = TRY(in.scalar());
      return std::unexpected(in.error_here(invalid_type(found, "unit")));
    }
    // This call refuses a second member and also brings the reader to the end of the object, ready
    // for `end_object`.
    auto next = TRY(in.next_key());
    if (next) return single_key();
    return {};
  };
  if (auto r = body(); !r) return std::unexpected(in.abandon_object(std::move(r).error()));
  return in.end_object();
}

// Internal tagging gives `{"tag":"wire","x":1}`, the other form `{"wire":{"x":1}}`. The tag counts
// as the first member, hence the differing start values of `first`.
void write_union(std::string& out, const UnionSpec& info, const void* u) {
  const auto& alt = current(info, u);
  out += '{';
  write_string(out, info.tagging == Tagging::Internal ? info.tag : alt.wire);
  out += ':';
  if (info.tagging == Tagging::Internal) {
    write_string(out, alt.wire);
    bool first = false;
    write_fields(out, alt.fields, alt.get(u), first);
  } else {
    out += '{';
    bool first = true;
    write_fields(out, alt.fields, alt.get(u), first);
    out += '}';
  }
  out += '}';
}

// Builds the same two shapes as `write_union`; a variant without fields still gets an empty inner
// object in the external form.
Value union_to_value(const UnionSpec& info, const void* u) {
  const auto& alt = current(info, u);
  Value object = Value::object();
  if (info.tagging == Tagging::Internal) {
    object[std::string(info.tag)] = std::string(alt.wire);
    insert_fields(object, alt.fields, alt.get(u));
  } else {
    Value inner = Value::object();
    insert_fields(inner, alt.fields, alt.get(u));
    object[std::string(alt.wire)] = std::move(inner);
  }
  return object;
}

ReadResult<void> read_union(Reader& in, const UnionSpec& info, void* u) {
  auto find = [&](std::string_view wire) -> const AlternativeSpec* {
    for (const auto& a : info.alternatives) {
      if (a.wire == wire) return &a;
    }
    return nullptr;
  };
  auto expected_variant = [&](const AlternativeSpec& a) {
    return fmt::format("struct variant {}::{}", info.name, a.debug);
  };
  if (info.tagging == Tagging::Internal) {
    // The tag may come anywhere in the object: take the whole object first.
    auto s = TRY(in.scalar());
    if (s.kind != Scalar::Kind::Object) {
      return std::unexpected(in.error_here(invalid_type(s, fmt::format("internally tagged enum {}", info.name))));
    }
    // Members are kept in text order; a key met again (or that the text of a
    // parsed value repeated) is remembered with the place it was met, and is
    // an error when it is the tag or a field of the variant the tag names
    // (keys nobody reads may repeat, as in plain records).
    TRY_VOID(in.begin_object());
    Value whole = Value::object();
    std::vector<std::pair<std::string, ReadError>> repeated;
    auto members = [&]() -> ReadResult<void> {
      while (true) {
        auto key = TRY(in.next_key());
        if (!key) return {};
        // The error is made now, while the reader stands at the repeated key; by the time the
        // variant is known it has moved past the object. The later value still replaces the
        // earlier one in `whole`.
        if (whole.contains(*key)) {
          repeated.emplace_back(*key, in.error_here(fmt::format("duplicate field `{}`", *key)));
        } else if (const ReadError* noted = in.repeated_key()) {
          repeated.emplace_back(*key, *noted);
        }
        // The key is moved only here, after the branches above have copied what they need.
        whole[std::move(*key)] = TRY(in.any_value());
      }
    };
    if (auto r = members(); !r) return std::unexpected(in.abandon_object(std::move(r).error()));
    TRY_VOID(in.end_object());
    const Value* object = &whole;
    // A repeated tag is refused before the tag is looked up, since its values could name different
    // variants.
    for (const auto& [key, error] : repeated) {
      if (key == info.tag) return std::unexpected(error);
    }
    auto tag = object->find(std::string(info.tag));
    if (tag == object->end()) return std::unexpected(in.error_here(fmt::format("missing field `{}`", info.tag)));
    if (!tag->is_string()) {
      // A reader over the tag alone turns it into the `Scalar` that the message needs.
      ValueReader tag_reader(*tag);
      return std::unexpected(in.error_here(invalid_type(*tag_reader.scalar(), "variant identifier")));
    }
    const auto* alt = find(tag->get_ref<const std::string&>());
    if (!alt) {
      return std::unexpected(in.error_here(
          fmt::format("unknown variant `{}`, expected {}", tag->get_ref<const std::string&>(), info.expected)));
    }
    // Possible only now that the tag has chosen the variant: a repeated `x` fails if this variant
    // lists `x` in `keys`, and passes otherwise.
    for (const auto& [key, error] : repeated) {
      if (std::find(alt->keys.begin(), alt->keys.end(), key) != alt->keys.end()) return std::unexpected(error);
    }
    ValueReader fields(*object);
    // The variant reads from the collected object, tag included. Errors of that reader have no
    // place in the text, so only the message is kept and `in` locates it, where it stands after
    // the object.
    if (auto r = alt->read(fields, expected_variant(*alt), alt->fields, u); !r) {
      return std::unexpected(in.error_here(r.error().message));
    }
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
    if (!alt)
      return std::unexpected(in.error_here(fmt::format("unknown variant `{}`, expected {}", *key, info.expected)));
    // Here the variant reads straight from `in`, with no copy in between. `u` is already filled
    // when a second key is refused below, so its content counts only on success.
    TRY_VOID(alt->read(in, expected_variant(*alt), alt->fields, u));
    auto next = TRY(in.next_key());
    if (next) return read_failure("invalid value: map, expected map with a single key");
    return {};
  };
  if (auto r = body(); !r) return std::unexpected(in.abandon_object(std::move(r).error()));
  return in.end_object();
}

DataType describe_union(TypeCollection& c, const UnionSpec& info) {
  const auto shape = info.tagging == Tagging::Internal ? NamedType::Shape::InternalUnion
                                                       : NamedType::Shape::ExternalUnion;
  // Variants are filled in through `describe_named`, after the union's id is reserved, so a field
  // may refer back to the union itself.
  return describe_named(c, info.name, info.doc, info.location, shape, [&](NamedType& t) {
    t.tag = std::string(info.tag);
    for (const auto& a : info.alternatives) {
      t.variants.push_back(VariantType{std::string(a.wire), doc_text(a.doc), describe_fields(c, a.fields)});
    }
  });
}

// Shows the alternative's debug name and its fields, without the union's name or tag.
void debug_union(std::string& out, const UnionSpec& info, const void* u) {
  const auto& alt = current(info, u);
  debug_fields(out, alt.debug, alt.fields, alt.get(u));
}

}  // namespace ravlin::wire::detail
