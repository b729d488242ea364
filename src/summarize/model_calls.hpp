#pragma once
// Reading the summary model's answer: the JSON text is cut out of the reply
// (code fences and prose around it removed) and read as a list of groups,
// each a commit summary with its files; and the diagnostic event of a failed
// model call, which names the error only by its length and digest.

#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace ravlin::summarize::model_calls {

// One group of the answer: {"summary": text, "files": [text, ...]} (other
// members ignored), or the two-element array [summary, files].
struct ChangesetSummaryItem {
  std::string summary;
  std::vector<std::string> files;
  bool operator==(const ChangesetSummaryItem&) const = default;
};

// The answer: an array of items, or else one item alone (a list of one).
// JSON that is neither fails with "data did not match any variant of
// untagged enum ChangesetSummariesResponse"; text that is not JSON with the
// parser's message.
Result<std::vector<ChangesetSummaryItem>> parse_changeset_summaries(std::string_view json);

// The JSON part of a reply: trimmed, a leading "```json" or "```" and a
// trailing "```" removed with the white space next to them, then the span
// from the first "[" to the last "]" when that comes first (or there is no
// object), else from the first "{" to the last "}", else the text itself.
std::string_view extract_json_object(std::string_view reply);

// One error-level diagnostic event "{source}: provider completion failed"
// with the fields source (the operation), provider and model (both the
// model name), request_id, error_length and error_hash (first 8 hex digits
// of the SHA-256 of the error text); never the text itself.
void report_provider_error(std::string_view operation, std::string_view model, std::string_view request_id,
                           std::string_view error_text, std::string_view source);

}  // namespace ravlin::summarize::model_calls
