#pragma once
// Feedback reports: posted to the product's web server with the device API
// key; a report the server did not take is kept in "report.json" in the
// application data folder and resent at start-up and after every
// submission. The report is whatever JSON the front end built (a text that
// is not JSON goes as a small general report); objects are written with
// their keys in ascending byte order.
//
// "report.json" holds one JSON array, oldest first, of
//   {"failureReason": "server error" | "network error", "payload": ..., "timestamp": RFC 3339 UTC}
// written pretty-printed (two spaces, no final line break), atomically, 0600.
// Every read-change-write of it holds the application's queue lock.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "http_client/client.hpp"
#include "platform/app.hpp"
#include "utils/error.hpp"
#include "utils/task_group.hpp"
#include "wire/json.hpp"

namespace ravlin::feedback {

inline constexpr std::string_view kLogTarget = "ravlin::feedback";
inline constexpr std::string_view kQueueFile = "report.json";
inline constexpr std::string_view kServerError = "server error";
inline constexpr std::string_view kNetworkError = "network error";

// Where reports go. The key is a secret: never logged.
struct FeedbackDestination {
  std::string endpoint;  // web server URL + "/api/feedback"
  std::string api_key;
};

// No web server configured: nothing (the error is dropped). Otherwise the
// stored device key: "Sign in before sending feedback" when there is none,
// the secret store's error when it fails; an endpoint that is neither https
// nor plain http to this machine is refused (the key would travel with it).
Result<std::optional<FeedbackDestination>> feedback_destination(const platform::AppHandle& app);

// Whether the front end may offer feedback: a destination exists.
bool is_available(const platform::AppHandle& app);

// The outcome of one POST.
struct Delivered {};
struct Rejected {
  int status = 0;
};
struct Failed {
  Error error;
};
using SendOutcome = std::variant<Delivered, Rejected, Failed>;

// One POST of the payload as compact JSON with "Content-Type:
// application/json" and "x-api-key"; the reply's body is not read.
SendOutcome send_feedback_payload(const http_client::Client& client, const FeedbackDestination& destination,
                                  const wire::Value& payload, std::stop_token stop = {});

// Appends {failureReason, payload, timestamp} to the queue; a queue file
// that holds no JSON array is replaced.
Result<void> save_to_queue(const platform::AppHandle& app, const wire::Value& payload, std::string_view reason);

// Sends every queued report once, in order: delivered ones and entries
// without a payload leave the queue, rejected and failed ones stay as they
// were; an empty queue removes the file. Answers how many were delivered.
// Without a web server configured it does nothing.
Result<std::size_t> retry_pending(const platform::AppHandle& app, std::stop_token stop = {});

// Sends one report (the front end's text): true when delivered now; false
// when it was queued for later, or when feedback is not configured; an error
// when there is no destination (no key) or the report could not be queued.
// Resends the queue afterwards.
Result<bool> submit(const platform::AppHandle& app, std::string_view payload_text);

// The start-up task "feedback-resend": builds the application's secret
// scanner, then resends the queue, logging the outcome.
Result<utils::TaskHandle> start_resend_task(const platform::AppHandle& app);

}  // namespace ravlin::feedback
