/*
 * Appends model requests and replies to a JSON Lines file picked by prefix and local day. A client
 * calls init_recording once and hands its answer to append_event_jsonl, which does nothing when
 * that answer is false. Both take the file from log_path_for_today, which works the path out at
 * each call, so no open file or path is kept between records.
 */
#include "ai/completion_log.hpp"

#include <ctime>
#include <exception>

#include "env/config.hpp"
#include "env/env.hpp"
#include "logging/log.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace ravlin::ai::completion_log {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ravlin::state::completion_log";

std::string local_date(std::chrono::system_clock::time_point now) { return utils::local_time_text(now, "%Y-%m-%d"); }

fs::path base_dir(const LogContext& context) {
  const auto settings = env::config::RavlinEnvSettings::resolve();
  const std::string_view configured = utils::trim_unicode(settings.completion_log_dir);
  // A setting made of blanks alone trims to nothing and counts as not set, so the next choice of
  // folder applies.
  if (!configured.empty()) return fs::path(std::string(configured));
  if (auto data_dir = env::app_data_dir_override()) return *data_dir;
  return log_files::ravlin_support_dir(context);
}

}  // namespace

fs::path log_path_for_today(std::string_view prefix, const LogContext& context) {
  // Read from the context's clock at each call, so a client that runs past local midnight goes on
  // in the next day's file.
  const std::string date = local_date(context.clock->system_now());
  return base_dir(context) / "logs" / fmt::format("{}_{}.jsonl", prefix, date);
}

bool init_recording(std::string_view prefix, std::string_view label, const LogContext& context) {
  if (!env::config::RavlinEnvSettings::resolve().record_completions) return false;
  const fs::path path = log_path_for_today(prefix, context);
  // Trying the folder here puts a failure in the log once and turns recording off for this client.
  // Later append failures are silent.
  if (auto made = log_files::create_log_dir(path.parent_path()); !made) {
    logging::error(kTarget, "Failed to create completion-recording log directory {}: {}", path.parent_path().string(),
                   made.error());
    return false;
  }
  logging::info(kTarget, "RAVLIN_RECORD_COMPLETIONS is set; recording full {} request/response JSONL to {}", label,
                path.string());
  return true;
}

void append_event_jsonl(bool recording, std::string_view prefix, std::string_view provider, std::string_view event,
                        const wire::Value& payload, const LogContext& context) {
  if (!recording) return;
  std::string line;
  // An exception while the record is built or dumped ends here, so it cannot reach the model call.
  // Nothing is written by then, so no partial line is left behind.
  try {
    wire::Value record = wire::Value::object();
    record["event"] = std::string(event);
    record["payload"] = payload;
    record["provider"] = std::string(provider);
    // The file name carries the local date but `ts` is UTC, so around midnight the two can name
    // different days.
    record["ts"] = utils::rfc3339_utc(context.clock->system_now());
    line = wire::dump(record);
  } catch (const std::exception& e) {
    logging::error(kTarget, "Failed to serialize chat-log payload for provider '{}' event '{}': {}", provider, event,
                   e.what());
    return;
  }
  // append_line adds no line end of its own, so the newline joins the record first and both go out
  // in one call.
  line += '\n';
  const fs::path path = log_path_for_today(prefix, context);
  // A record that cannot be written is lost without a message.
  if (log_files::create_log_dir(path.parent_path())) (void)log_files::append_line(path, line, true);
}

}  // namespace ravlin::ai::completion_log
