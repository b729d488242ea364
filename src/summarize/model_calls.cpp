/*
 * Reads a model's free-form reply in two steps: a span that looks like JSON is cut out of the
 * text, then parsed and matched against the accepted shapes. The item reader is shared by the list
 * form and the lone-item form. A separate function reports failed calls without their text.
 */
#include "summarize/model_calls.hpp"

#include <fmt/format.h>

#include "logging/event.hpp"
#include "utils/text.hpp"
#include "wire/json.hpp"

namespace ravlin::summarize::model_calls {

namespace {

constexpr std::string_view kTarget = "ravlin::summarize::model_calls";

// One entry that is not a string rejects the whole list, while an empty array is accepted as no
// files.
std::optional<std::vector<std::string>> read_files(const wire::Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> files;
  for (const auto& file : value) {
    if (!file.is_string()) return std::nullopt;
    files.push_back(file.get<std::string>());
  }
  return files;
}

std::optional<ChangesetSummaryItem> read_item(const wire::Value& value) {
  if (value.is_object()) {
    const auto summary = value.find("summary");
    const auto files = value.find("files");
    if (summary == value.end() || files == value.end() || !summary->is_string()) return std::nullopt;
    auto list = read_files(*files);
    if (!list) return std::nullopt;
    return ChangesetSummaryItem{summary->get<std::string>(), std::move(*list)};
  }
  // The positional form needs exactly two elements, a string and then an array of strings.
  if (value.is_array() && value.size() == 2 && value[0].is_string()) {
    auto list = read_files(value[1]);
    if (!list) return std::nullopt;
    return ChangesetSummaryItem{value[0].get<std::string>(), std::move(*list)};
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<ChangesetSummaryItem>> parse_changeset_summaries(std::string_view json) {
  const wire::Value value = TRY(wire::parse(json));
  if (value.is_array()) {
    std::vector<ChangesetSummaryItem> items;
    // An array is ambiguous: it may be a list of items or one positional item. In ["fix",
    // ["a.nix"]] the first element is a bare string and no item, so the list reading is dropped
    // and the whole value is tried as one item below. An empty array passes as an empty list.
    bool all = true;
    for (const auto& element : value) {
      auto item = read_item(element);
      if (!item) {
        all = false;
        break;
      }
      items.push_back(std::move(*item));
    }
    if (all) return items;
  }
  if (auto single = read_item(value)) return std::vector<ChangesetSummaryItem>{std::move(*single)};
  return fail("data did not match any variant of untagged enum ChangesetSummariesResponse");
}

// The result is a view into the reply, so the reply's text must outlive it.
std::string_view extract_json_object(std::string_view reply) {
  // The text is trimmed at its end already, so trimming both ends after a
  // fence only removes the white space after the fence.
  std::string_view text = utils::trim_unicode(reply);
  // The longer fence is tested first, since the bare fence would match too and leave the word json
  // in the text.
  if (text.size() >= 7 && text.starts_with("```json")) {
    text = utils::trim_unicode(text.substr(7));
  } else if (text.size() >= 3 && text.starts_with("```")) {
    text = utils::trim_unicode(text.substr(3));
  }
  if (text.size() >= 3 && text.ends_with("```")) {
    text = utils::trim_end_unicode(text.substr(0, text.size() - 3));
  }
  const std::size_t first_brace = text.find('{');
  const std::size_t last_brace = text.rfind('}');
  // The closing brace must come after the opening one, which keeps the length computed below from
  // wrapping.
  const bool object = first_brace != std::string_view::npos && last_brace != std::string_view::npos &&
                      first_brace < last_brace;
  const std::size_t first_bracket = text.find('[');
  const std::size_t last_bracket = text.rfind(']');
  const bool array = first_bracket != std::string_view::npos && last_bracket != std::string_view::npos &&
                     first_bracket < last_bracket;
  // Whichever bracket opens first is taken as the outer one. For [{"files":[]}] the bracket at 0
  // precedes the brace at 1, so the array is cut out. For {"files":["a"]} the brace at 0 precedes
  // the bracket at 9, so the object is.
  if (array && (!object || first_bracket < first_brace)) {
    return text.substr(first_bracket, last_bracket - first_bracket + 1);
  }
  if (object) return text.substr(first_brace, last_brace - first_brace + 1);
  return text;
}

void report_provider_error(std::string_view operation, std::string_view model, std::string_view request_id,
                           std::string_view error_text, std::string_view source) {
  using logging::EventField;
  // The digest is held in a local because the event field below only views it.
  const std::string hash = utils::short_hash(error_text);
  logging::event(
      logging::Level::Error, kTarget, fmt::format("{}: provider completion failed", source),
      {EventField{"source", operation}, EventField{"provider", model}, EventField{"model", model},
       EventField{"request_id", request_id}, EventField{"error_length", static_cast<std::uint64_t>(error_text.size())},
       EventField{"error_hash", std::string_view(hash)}});
}

}  // namespace ravlin::summarize::model_calls
