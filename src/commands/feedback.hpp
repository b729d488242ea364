#pragma once
// The feedback commands: whether feedback can be sent, the diagnostic
// sections the user agreed to share, the submission of one report (queued
// for later when it does not arrive), and the spans the web front end
// forwards to the log. The work is done by the feedback and telemetry
// services; the twin procedures call the same functions.

#include <string_view>

#include "commands/frame.hpp"
#include "platform/app.hpp"
#include "shared_types/feedback.hpp"
#include "telemetry/ipc.hpp"

namespace ravlin::commands::feedback {

// `feedback_is_available`: a destination exists (a web server and a device
// key). Never fails.
bool feedback_is_available(const platform::AppHandle& app);
// `feedback_gather_metadata`.
Result<shared_types::FeedbackMetadata> feedback_gather_metadata(const platform::AppHandle& app,
                                                                const shared_types::FeedbackMetadataRequest& request);
// `feedback_submit`: true when the report was delivered now.
Result<bool> feedback_submit(const platform::AppHandle& app, std::string_view payload);
// `otel_forward_span`: the span, scrubbed, into the debug log.
void otel_forward_span(telemetry::ipc::ForwardedSpan span);

}  // namespace ravlin::commands::feedback
