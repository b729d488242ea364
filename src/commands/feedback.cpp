/*
 * Thin wrappers over the feedback and telemetry services; only the submission has its error logged
 * here, and the other three calls pass straight through.
 */
#include "commands/feedback.hpp"

#include "commands/helpers.hpp"
#include "feedback/feedback.hpp"
#include "feedback/metadata.hpp"

namespace ravlin::commands::feedback {

bool feedback_is_available(const platform::AppHandle& app) { return ravlin::feedback::is_available(app); }

Result<shared_types::FeedbackMetadata> feedback_gather_metadata(const platform::AppHandle& app,
                                                                const shared_types::FeedbackMetadataRequest& request) {
  // Gathering leaves out what it cannot read rather than failing.
  return ravlin::feedback::gather_metadata(app, request);
}

Result<bool> feedback_submit(const platform::AppHandle& app, std::string_view payload) {
  // A failure is logged under the command's name and marked, so invoke_entry does not log it a
  // second time.
  return helpers::captured("feedback_submit", ravlin::feedback::submit(app, payload));
}

void otel_forward_span(telemetry::ipc::ForwardedSpan span) { telemetry::ipc::otel_forward_span(std::move(span)); }

}  // namespace ravlin::commands::feedback
