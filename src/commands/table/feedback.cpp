/*
 * Binds the feedback commands and the forwarding of telemetry spans to the feedback functions.
 * Structured arguments are decoded into their types before the call, so a malformed one never
 * reaches those functions.
 */
#include "commands/feedback.hpp"
#include "commands/table/groups.hpp"

namespace ravlin::commands::table {

void register_feedback(CommandTable& table) {
  table.add({"feedback_is_available", Mode::Async, "feedback.isAvailable"},
            [](const Call& call) { return reply(feedback::feedback_is_available(call.app)); });
  table.add({"feedback_gather_metadata", Mode::Async, "feedback.gatherMetadata"}, [](const Call& call) -> Reply {
    auto request = TRY(call.args.required<shared_types::FeedbackMetadataRequest>("request"));
    return reply(feedback::feedback_gather_metadata(call.app, request));
  });
  // The payload is taken as one string and not decoded here.
  table.add({"feedback_submit", Mode::Async, "feedback.submit"}, [](const Call& call) -> Reply {
    auto payload = TRY(call.args.required<std::string>("payload"));
    return reply(feedback::feedback_submit(call.app, payload));
  });
  // The forwarding call's outcome is not part of the reply: once the span has been decoded, the
  // caller gets null.
  table.add({"otel_forward_span", Mode::Async, ""}, [](const Call& call) -> Reply {
    auto span = TRY(call.args.required<telemetry::ipc::ForwardedSpan>("span"));
    feedback::otel_forward_span(std::move(span));
    return reply_null();
  });
}

}  // namespace ravlin::commands::table
