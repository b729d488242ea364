#pragma once
// Session transcripts: one JSON Lines file per agent run, recording the
// request, every progress event and the result, with sensitive members and
// secrets removed. Lines from every run of an application go through one
// queue to one writer (the application's task "session-log"), so they reach
// their files in exactly the order they were queued; flush_ordered() waits
// until everything queued before it is written, and the application's
// shutdown writes everything queued before it returns. Each line is
// {"data", "event", "ts"}.

#include <filesystem>
#include <optional>
#include <string_view>

#include "ai/log_files.hpp"
#include "platform/app.hpp"
#include "utils/error.hpp"
#include "wire/json.hpp"

namespace ravlin::state::session_log {

using ai::log_files::LogContext;

// What replaces the value of a sensitive member.
inline constexpr std::string_view kRedacted = "[REDACTED: omitted from session log]";

// Creates an empty transcript "sessions/<local time>_<8 hex digits>.jsonl" in
// the "ravlin" support folder and returns its path. Errors: "Failed to create
// sessions dir: {}", "Failed to create session log: {}".
Result<std::filesystem::path> create_session_log(const LogContext& context = {});

// The application's transcript that progress events go to; none when no run
// writes one.
void set_session_path(const platform::AppHandle& app, std::optional<std::filesystem::path> path);
std::optional<std::filesystem::path> active_session_path(const platform::AppHandle& app);

// Queues one record for the transcript at `path`; never blocks (after the
// application's shutdown the record is written at once). The writer stamps
// it with the time it handles it. A transcript that no longer exists is not
// created again: its later lines are lost with a warning.
void append_event_ordered(const platform::AppHandle& app, const std::filesystem::path& path, std::string_view event,
                          wire::Value payload);

// Returns once every record queued before it has been written (or failed).
void flush_ordered(const platform::AppHandle& app);

// A copy with sensitive members replaced, then every string scanned for
// secrets by the built-in rule set.
wire::Value sanitize_payload_for_session_log(const wire::Value& payload);

// Replaces, at any depth, the value of every member whose key (with "-" and
// "_" removed, lowercased) is one of the diff and content keys or contains
// one of the credential words.
void omit_sensitive_session_fields(wire::Value& value);

}  // namespace ravlin::state::session_log
