/*
 * Converts conversation entries and their retention to and from JSON. A field table covers the
 * entry, while the retention has a hand-written codec because one case is a bare string and the
 * other a nested object. Text output, generic value and reader share one shape and must change
 * together.
 */
#include "evolve/evolution_message.hpp"

namespace ravlin::evolve {

const wire::RecordInfo<EvolutionMessage>& wire_info(wire::Tag<EvolutionMessage>) {
  using E = EvolutionMessage;
  static const auto info = wire::record<E>("EvolutionMessage", "",
                                           {
                                               wire::field<&E::message>("message"),
                                               wire::field<&E::retention>("retention"),
                                               wire::field<&E::created_iteration>("created_iteration"),
                                               wire::field<&E::key>("key"),
                                           });
  return info;
}

}  // namespace ravlin::evolve

namespace ravlin::wire {

namespace {

// Used for both writing and reading, so a changed spelling makes records saved earlier unreadable.
constexpr std::string_view kPermanent = "Permanent";
constexpr std::string_view kRecent = "Recent";
constexpr std::string_view kKeep = "keep_iterations";

}  // namespace

void Codec<evolve::Retention>::write(std::string& out, const evolve::Retention& v) {
  // A retention of 3 iterations gives {"Recent":{"keep_iterations":3}}; the other case falls
  // through to the bare string.
  if (const auto* recent = std::get_if<evolve::Retention::Recent>(&v.value)) {
    out += '{';
    write_string(out, kRecent);
    out += ":{";
    write_string(out, kKeep);
    out += ':';
    out += std::to_string(recent->keep_iterations);
    out += "}}";
    return;
  }
  write_string(out, kPermanent);
}

Value Codec<evolve::Retention>::to_value(const evolve::Retention& v) {
  if (const auto* recent = std::get_if<evolve::Retention::Recent>(&v.value)) {
    Value inner = Value::object();
    inner[std::string(kKeep)] = recent->keep_iterations;
    Value outer = Value::object();
    outer[std::string(kRecent)] = std::move(inner);
    return outer;
  }
  return Value(std::string(kPermanent));
}

ReadResult<void> Codec<evolve::Retention>::read(Reader& in, evolve::Retention& out) {
  // The value is taken whole first, since its kind decides the case.
  auto value = in.any_value();
  if (!value) return std::unexpected(std::move(value).error());
  if (value->is_string() && value->get_ref<const std::string&>() == kPermanent) {
    out = evolve::Retention::permanent();
    return {};
  }
  // A second member beside "Recent" is refused, whereas extra members of the inner object are
  // ignored.
  if (value->is_object() && value->size() == 1 && value->contains(std::string(kRecent))) {
    const Value& inner = value->at(std::string(kRecent));
    // An inner value that is not an object gives the end iterator, which leads to the same error
    // as a missing member.
    const auto keep = inner.is_object() ? inner.find(std::string(kKeep)) : inner.end();
    // Negative and fractional counts are refused here.
    if (keep != inner.end() && keep->is_number_unsigned()) {
      out = evolve::Retention::recent(keep->get<std::uint64_t>());
      return {};
    }
  }
  // `out` has not been touched when this is reached.
  return std::unexpected(
      in.error_here("invalid value: expected \"Permanent\" or {\"Recent\": {\"keep_iterations\": n}}"));
}

void Codec<evolve::Retention>::debug(std::string& out, const evolve::Retention& v) {
  if (const auto* recent = std::get_if<evolve::Retention::Recent>(&v.value)) {
    out += "Recent { keep_iterations: ";
    out += std::to_string(recent->keep_iterations);
    out += " }";
    return;
  }
  out += kPermanent;
}

}  // namespace ravlin::wire
