#pragma once
// What is kept of a failed model call: the whole request in a text file for
// the user ("api_error_<UTC time>.log" in the "logs" folder of the program's
// folder under the user's Application Support), and one diagnostic event
// with counts, codes and short hashes only. Secrets found in the texts are
// redacted before they are written, and the file is private to the user.
//
// Beside it: the one-line preview of the newest conversation texts that the
// agent logs before each request.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/log_files.hpp"
#include "ai/messages.hpp"
#include "ai/providers/provider.hpp"
#include "evolve/evolution_message.hpp"

namespace ravlin::evolve::agent::api_error_log {

// The failed call.
struct FailedRequest {
  const Error& error;                                  // of a ProviderError kind
  const std::vector<ai::messages::Message>& messages;  // as sent, in order
  std::string_view request;                            // the user's request that started the run
  std::uint64_t iteration = 0;
  std::string_view provider;
  std::string_view model;
};

// The folder of the files: "ravlin/logs" under the user's Application
// Support folder.
std::filesystem::path log_dir(const ai::log_files::LogContext& context);

// Writes the file (appending when one of the same second exists) and sends
// the event. Never fails: a folder or file that cannot be made is logged and
// nothing else happens. Returns the file written, if any.
std::optional<std::filesystem::path> log_api_error(const FailedRequest& failed,
                                                   const ai::log_files::LogContext& context = {});

// The three newest system, user and tool texts (trimmed, empty ones
// skipped), oldest first, joined by " \n\n " with line breaks turned into
// spaces, cut to 100 bytes with "..." appended.
std::string build_preview(const std::vector<EvolutionMessage>& conversation);

}  // namespace ravlin::evolve::agent::api_error_log
