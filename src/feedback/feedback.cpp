/*
 * Posts feedback reports and keeps those that were not accepted in a queue file for a later round.
 * A submission finds the destination, sends once, queues the report if that did not succeed, and
 * then goes through the queue; the start-up task goes through the same queue in the background.
 * Sending reports its outcome as a variant, from which the callers decide what is kept. The queue
 * file is the shared state, and one mutex per application guards it from the first look to the
 * last write.
 */
#include "feedback/feedback.hpp"

#include <filesystem>
#include <mutex>

#include "env/config.hpp"
#include "env/env.hpp"
#include "http_client/status.hpp"
#include "logging/log.hpp"
#include "secrets/secret_scanner.hpp"
#include "storage/secrets.hpp"
#include "sync/transport.hpp"
#include "utils/files.hpp"
#include "utils/time.hpp"

namespace ravlin::feedback {

namespace fs = std::filesystem;

namespace {

// One per application: every read-change-write of "report.json".
struct QueueLock {
  // Not recursive: a function that holds it must not call another that takes it. submit therefore
  // takes no lock itself and lets save_to_queue release it before retry_pending starts.
  std::mutex mu;
};

std::unique_lock<std::mutex> lock_queue(const platform::AppHandle& app) {
  return std::unique_lock(app.state_or_emplace<QueueLock>()->mu);
}

Result<fs::path> queue_path(const platform::AppHandle& app) { return env::app_data_file(app, kQueueFile); }

// A missing file sets the error code as well, so absent and unreachable both give false, which the
// callers treat as an empty queue.
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

// The file's JSON array; anything else is an empty list.
Result<wire::Value> read_queue(const fs::path& path) {
  // A failed read is returned as an error, unlike unusable content, so save_to_queue stops there
  // instead of replacing a file it could not read.
  const std::string text = TRY(utils::read_file(path));
  auto parsed = wire::parse(text);
  if (!parsed || !parsed->is_array()) return wire::Value::array();
  return std::move(*parsed);
}

Result<void> write_queue(const fs::path& path, const wire::Value& entries) {
  return utils::write_file_atomic(path, wire::dump(entries, wire::Style::Pretty), 0600);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Carries the raw text along unchanged, so that a report with broken JSON still reaches the
// server.
wire::Value general_text_payload(std::string_view text, std::string dsn) {
  wire::Value payload = wire::Value::object();
  payload["dsn"] = std::move(dsn);
  payload["text"] = std::string(text);
  payload["type"] = "general";
  return payload;
}

}  // namespace

Result<std::optional<FeedbackDestination>> feedback_destination(const platform::AppHandle& app) {
  auto endpoint = env::feedback_url();
  // Tested before the key is fetched, so the secret store is not touched when no server is
  // configured.
  if (!endpoint) return std::optional<FeedbackDestination>{};
  auto key = TRY(storage::secrets::get_secret_pref(app, storage::secrets::kRavlinDeviceApiKey));
  if (!key) return fail("Sign in before sending feedback");
  TRY_VOID(sync::transport::require_secure(*endpoint));
  return std::optional<FeedbackDestination>(FeedbackDestination{std::move(*endpoint), std::move(*key)});
}

// An error and an empty destination both count as unavailable, hence the two tests.
bool is_available(const platform::AppHandle& app) {
  auto destination = feedback_destination(app);
  return destination && destination->has_value();
}

SendOutcome send_feedback_payload(const http_client::Client& client, const FeedbackDestination& destination,
                                  const wire::Value& payload, std::stop_token stop) {
  auto request = http_client::Request::post(destination.endpoint, wire::dump(payload), "application/json");
  request.headers.add("x-api-key", destination.api_key);
  request.stop = std::move(stop);
  auto response = client.send(std::move(request));
  // No response at all gives Failed; a response with any status outside the success range gives
  // Rejected. submit records the two under different failure reasons.
  if (!response) return Failed{response.error()};
  if (response->is_success()) return Delivered{};
  return Rejected{response->status};
}

Result<void> save_to_queue(const platform::AppHandle& app, const wire::Value& payload, std::string_view reason) {
  const fs::path path = TRY(queue_path(app));
  // Taken before the file is looked at and held through the write, so that two concurrent appends
  // cannot lose an entry.
  auto lock = lock_queue(app);
  wire::Value entries = wire::Value::array();
  if (metadata_readable(path)) entries = TRY(read_queue(path));
  wire::Value entry = wire::Value::object();
  entry["failureReason"] = std::string(reason);
  entry["payload"] = payload;
  entry["timestamp"] = utils::rfc3339_utc(app.clock().system_now());
  entries.push_back(std::move(entry));
  return write_queue(path, entries);
}

Result<std::size_t> retry_pending(const platform::AppHandle& app, std::stop_token stop) {
  auto destination = TRY(feedback_destination(app));
  if (!destination) return std::size_t{0};
  const fs::path path = TRY(queue_path(app));
  // Held for the whole round, network sends included. A report appended meanwhile would be lost
  // when the kept entries overwrite the file; save_to_queue waits instead.
  auto lock = lock_queue(app);
  if (!metadata_readable(path)) return std::size_t{0};
  const wire::Value entries = TRY(read_queue(path));
  if (entries.empty()) {
    remove_quietly(path);
    return std::size_t{0};
  }
  logging::info(kLogTarget, "[feedback] Found {} pending report(s), sending to {}", entries.size(),
                destination->endpoint);
  const http_client::Client client = http_client::logged();
  std::size_t delivered = 0;
  wire::Value kept = wire::Value::array();
  for (const auto& entry : entries) {
    if (!entry.is_object() || !entry.contains("payload")) continue;
    const SendOutcome outcome = send_feedback_payload(client, *destination, entry["payload"], stop);
    if (std::holds_alternative<Delivered>(outcome)) {
      logging::info(kLogTarget, "[feedback] Successfully sent pending report");
      ++delivered;
    } else if (const auto* rejected = std::get_if<Rejected>(&outcome)) {
      logging::warn(kLogTarget, "[feedback] Server rejected pending report: {}",
                    http_client::status_text(rejected->status));
      // The entry goes back whole, with its first failure reason and timestamp. If one of three
      // entries is delivered, one rejected and one failed, two are written back and the answer is
      // 1.
      kept.push_back(entry);
    } else {
      logging::warn(kLogTarget, "[feedback] Failed to send pending report: {}", std::get<Failed>(outcome).error);
      kept.push_back(entry);
    }
  }
  if (kept.empty()) {
    remove_quietly(path);
  } else {
    // The file is rewritten once, after the loop. If that fails, the caller gets the error instead
    // of the count.
    TRY_VOID(write_queue(path, kept));
  }
  return delivered;
}

Result<bool> submit(const platform::AppHandle& app, std::string_view payload_text) {
  // A missing key ends the call here with an error, before anything is sent or queued.
  auto destination = TRY(feedback_destination(app));
  if (!destination) {
    logging::error(kLogTarget, "[feedback] Feedback system is not configured");
    return false;
  }
  const std::string dsn = env::RavlinEnvSettings::resolve().submitted_feedback_dsn;
  wire::Value payload;
  // Any valid JSON is sent as it is, whatever its shape; the dsn is used only by the fallback.
  if (auto parsed = wire::parse(payload_text)) {
    payload = std::move(*parsed);
  } else {
    logging::warn(kLogTarget, "[feedback] Payload preview is invalid JSON; falling back to general/text payload: {}",
                  parsed.error());
    payload = general_text_payload(payload_text, dsn);
  }

  const SendOutcome outcome = send_feedback_payload(http_client::logged(), *destination, payload);
  bool delivered = false;
  if (std::holds_alternative<Delivered>(outcome)) {
    delivered = true;
  } else if (const auto* rejected = std::get_if<Rejected>(&outcome)) {
    logging::warn(kLogTarget, "[feedback] Server rejected submission: {}", http_client::status_text(rejected->status));
    TRY_VOID(save_to_queue(app, payload, kServerError));
  } else {
    logging::warn(kLogTarget, "[feedback] Failed to submit: {}", std::get<Failed>(outcome).error);
    TRY_VOID(save_to_queue(app, payload, kNetworkError));
  }
  // Runs after a failed first attempt too, so a report queued just above is tried again at once.
  // The result still tells only of the first attempt, and an error here is logged without changing
  // it.
  if (auto resent = retry_pending(app); !resent) {
    logging::warn(kLogTarget, "[feedback] Failed to retry pending reports: {}", resent.error());
  }
  return delivered;
}

Result<utils::TaskHandle> start_resend_task(const platform::AppHandle& app) {
  // The weak handle keeps a waiting task from holding the application alive; once locked, the
  // handle lasts until the round is over.
  return app.tasks().spawn("feedback-resend", [weak = app.weak()](std::stop_token stop) {
    auto app = weak.lock();
    if (!app) return;
    // Built here, off the start-up path, for the metadata that feedback carries.
    (void)secrets::secret_scanner::SecretScanner::global(*app);
    auto resent = retry_pending(*app, stop);
    if (!resent) {
      logging::warn("ravlin", "Failed to retry pending feedback: {}", resent.error());
    } else if (*resent > 0) {
      logging::info("ravlin", "Retried and sent {} pending feedback report(s)", *resent);
    }
  });
}

}  // namespace ravlin::feedback
