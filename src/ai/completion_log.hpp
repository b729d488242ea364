#pragma once
// Records of model calls: with RAVLIN_RECORD_COMPLETIONS on, every request
// sent to a model and every reply is appended in full to a JSON Lines file,
// one per day and per kind of client ("logs/<prefix>_<local date>.jsonl").
// Each line is {"event", "payload", "provider", "ts"}.

#include <filesystem>
#include <string_view>

#include "ai/log_files.hpp"
#include "wire/json.hpp"

namespace ravlin::ai::completion_log {

using log_files::LogContext;

// Whether a client records its calls: recording is on and today's folder
// could be made. Logs where the records go. A client asks once, when it is
// made, and passes the answer to every append.
bool init_recording(std::string_view prefix, std::string_view label, const LogContext& context = {});

// Today's file for the prefix under the base folder: RAVLIN_COMPLETION_LOG_DIR
// (trimmed, not empty), else RAVLIN_APP_DATA_DIR (trimmed, not empty), else
// the "ravlin" folder of the user's Application Support folder.
std::filesystem::path log_path_for_today(std::string_view prefix, const LogContext& context = {});

// Appends one record to today's file when `recording`; returns once it is
// written or given up. Never fails and never holds up the model call.
void append_event_jsonl(bool recording, std::string_view prefix, std::string_view provider, std::string_view event,
                        const wire::Value& payload, const LogContext& context = {});

}  // namespace ravlin::ai::completion_log
