#include "commands/feedback.hpp"
#include "commands/table/groups.hpp"

namespace ravlin::commands::table {

void register_feedback(CommandTable& table) {
  table.add("feedback_is_available",
            [](const Call& call) { return reply(feedback::feedback_is_available(call.app)); });
  table.add("feedback_gather_metadata", [](const Call& call) -> Reply {
    auto request = TRY(call.args.required<shared_types::FeedbackMetadataRequest>("request"));
    return reply(feedback::feedback_gather_metadata(call.app, request));
  });
  table.add("feedback_submit", [](const Call& call) -> Reply {
    auto payload = TRY(call.args.required<std::string>("payload"));
    return reply(feedback::feedback_submit(call.app, payload));
  });
  table.add("otel_forward_span", [](const Call& call) -> Reply {
    auto span = TRY(call.args.required<telemetry::ipc::ForwardedSpan>("span"));
    feedback::otel_forward_span(std::move(span));
    return reply_null();
  });
}

}  // namespace ravlin::commands::table
