#pragma once
// One agent run, an evolution: the request goes to the chosen model in a
// series of iterations, the tools the model asks for run, the run's limits
// are kept, and the run ends with its record in the state "generated",
// "conversational" or "limitReached", or with an error. The run lifecycle
// around it makes the backup before and restores the working tree after a
// failure; the loop itself writes only progress events, the session chat
// memory, the usage statistics and, at a finished end, "evolveMetadata".
//
// The run blocks the calling thread until it ends. Its waits (the model
// call, a question, a limit decision) end at once on the application's
// cancel request (session_control).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "evolve/evolution.hpp"
#include "platform/app.hpp"
#include "provider_choice/provider_choice.hpp"
#include "utils/error.hpp"

namespace ravlin::evolve::agent::loop {

inline constexpr std::string_view kCancelledMessage = "Evolution cancelled by user";
// The payload of the error of a run that ended because the user cancelled it
// (Error::payload<Cancelled>(); the message is kCancelledMessage, and the
// run error with the progress travels with it as well).
struct Cancelled {};
inline constexpr std::string_view kNoHostMessage = "No host attribute configured. Please set a host first.";

// Runs the request on the configuration directory without offering the
// withheld tools (the command line withholds `ask_user`, so its limits stop
// the run instead of asking). A failure after the run began iterating is an
// `EvolutionRunError` (evolution::run_error_of) carrying the progress; a
// run the user cancelled carries `Cancelled` too.
Result<evolution::Evolution> generate_evolution(const platform::AppHandle& app, const std::filesystem::path& config_dir,
                                                std::string_view request,
                                                const std::vector<std::string>& withheld_tools,
                                                const provider_choice::Endpoints& endpoints = {});

}  // namespace ravlin::evolve::agent::loop
