/*
 * Describes the sample types to the wire code: which names they have in JSON, which members they
 * hold and how missing ones are treated. Each `wire_info` overload is chosen by its `Tag` argument
 * and returns a reference to a static object, built on the first call and shared by later ones.
 * The readers take their key names and their error wording from these descriptions, so a changed
 * name or order here changes the messages the reader tests expect.
 */
#include "sample_records.hpp"

namespace ravlin::wire::sample {

const EnumInfo<One>& wire_info(Tag<One>) {
  static const auto info = enumeration<One>("One", "", {{One::Only, "only"}});
  return info;
}

const EnumInfo<Two>& wire_info(Tag<Two>) {
  // The order of the variants is the order in which messages list them: `left` or `right`.
  static const auto info = enumeration<Two>("Two", "", {{Two::Left, "left"}, {Two::Right, "right"}});
  return info;
}

const EnumInfo<Three>& wire_info(Tag<Three>) {
  // `Blue` is written as `non_blue`, so neither `Blue` nor `blue` is accepted when reading. The
  // third string, a description, may be left out.
  static const auto info = enumeration<Three>(
      "Three", "A colour.", {{Three::Red, "red", "Warm."}, {Three::Green, "green"}, {Three::Blue, "non_blue"}});
  return info;
}

const RecordInfo<Inner>& wire_info(Tag<Inner>) {
  static const auto info = record<Inner>("Inner", "",
                                         {field<&Inner::name>("name"), field<&Inner::count>("count", "How many.")});
  return info;
}

const RecordInfo<Sample>& wire_info(Tag<Sample>) {
  // The order of this list matters twice: it gives the positions in the array form and the order
  // in which missing fields are reported. Moving `flag` above `text` would change both.
  // `signedValue` is the JSON name, unlike the member's own.
  static const auto info = record<Sample>("Sample", "First line.\n\nThird line.",
                                          {
                                              field<&Sample::text>("text"),
                                              field<&Sample::flag>("flag"),
                                              field<&Sample::small>("small"),
                                              field<&Sample::signed_value>("signedValue"),
                                              field<&Sample::big>("big"),
                                              field<&Sample::note>("note"),
                                              field<&Sample::items>("items"),
                                              field<&Sample::colour>("colour"),
                                          });
  return info;
}

const RecordInfo<Defaults>& wire_info(Tag<Defaults>) {
  // `or_default()` is set field by field. Dropping it from `count` would make `{}` and `[false]`
  // fail to read.
  static const auto info = record<Defaults>("Defaults", "",
                                            {
                                                field<&Defaults::on>("on").or_default(),
                                                field<&Defaults::label>("label").or_default(),
                                                field<&Defaults::count>("count").or_default(),
                                            });
  return info;
}

const RecordInfo<Single>& wire_info(Tag<Single>) {
  static const auto info = record<Single>("Single", "", {field<&Single::only>("only")});
  return info;
}

const RecordInfo<Enums>& wire_info(Tag<Enums>) {
  static const auto info = record<Enums>(
      "Enums", "", {field<&Enums::one>("one"), field<&Enums::two>("two"), field<&Enums::three>("three")});
  return info;
}

const RecordInfo<Holder>& wire_info(Tag<Holder>) {
  // `hidden` may be missing when read, as may the optional `maybe`; `list`, `env` and `any` carry
  // no such setting.
  static const auto info = record<Holder>("Holder", "",
                                          {
                                              field<&Holder::list>("list"),
                                              field<&Holder::maybe>("maybe"),
                                              field<&Holder::env>("env"),
                                              field<&Holder::any>("any"),
                                              field<&Holder::hidden>("hidden").skip_if_absent().marked_optional(),
                                          });
  return info;
}

const RecordInfo<Node>& wire_info(Tag<Node>) {
  // A `Node` holds further nodes in `children`. Building this description must not call this
  // function again, because re-entering the initialisation of a local static is undefined
  // behaviour.
  static const auto info = record<Node>("Node", "", {field<&Node::name>("name"), field<&Node::children>("children")});
  return info;
}

const UnionInfo<Shape>& wire_info(Tag<Shape>) {
  // With internal tagging, `kind` shares one object with the fields of the alternative, so no
  // alternative may have a field of that name. `empty` has no fields, and the tag alone is a
  // complete value.
  static const auto info = tagged_union<Shape>(
      "Shape", "A shape.", Tagging::Internal, "kind",
      {
          alternative<Shape, Shape::Circle>("circle", {field<&Shape::Circle::radius>("radius")}, "Round."),
          alternative<Shape, Shape::Square>(
              "square", {field<&Shape::Square::side>("side"), field<&Shape::Square::label>("label")}),
          alternative<Shape, Shape::Empty>("empty", {}),
      });
  return info;
}

const UnionInfo<Command>& wire_info(Tag<Command>) {
  // With external tagging, the name of the alternative is itself the key, as in
  // `{"move":{"dx":1}}`, so the fields inside cannot clash with a tag.
  static const auto info = tagged_union<Command>(
      "Command", "", Tagging::External, "",
      {
          alternative<Command, Command::Move>("move", {field<&Command::Move::dx>("dx")}),
          alternative<Command, Command::Say>("say", {field<&Command::Say::text>("text")}),
      });
  return info;
}

const RecordInfo<Patch>& wire_info(Tag<Patch>) {
  // A setting applies only to the field it is chained to: `tags`, `count` and `total` are
  // described without one.
  static const auto info = record<Patch>("Patch", "",
                                         {
                                             field<&Patch::label>("label").skip_if_absent(),
                                             field<&Patch::tags>("tags"),
                                             field<&Patch::count>("count"),
                                             field<&Patch::total>("total"),
                                             field<&Patch::limit>("limit").plain_number(),
                                             field<&Patch::token>("token").redacted(),
                                         });
  return info;
}

}  // namespace ravlin::wire::sample
