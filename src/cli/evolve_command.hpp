#pragma once
// `ravlin evolve`: the options are stored where the desktop application
// keeps them (preferences, secrets, the repository's agent limits), one
// evolution runs without the `ask_user` tool (so a reached limit stops it),
// its outcome is printed and, when asked, written as a JSON file.

#include <functional>
#include <optional>
#include <string>

#include "cli/cli.hpp"
#include "platform/app.hpp"
#include "provider_choice/provider_choice.hpp"
#include "utils/error.hpp"

namespace ravlin::cli {

// Where the command prints; the program passes its standard output.
using Print = std::function<void(std::string_view)>;

// Runs the command on an application whose state is registered and whose
// history database is open. The error is the text the program reports after
// "Evolution failed: ".
Result<void> handle_evolve_command(const platform::AppHandle& app, const Evolve& args, const Print& print,
                                   const provider_choice::Endpoints& endpoints = {});

// Before a model is remembered for the current provider, makes sure a
// provider is stored: the stored one, else the environment's default, else
// "openai" when only an OpenAI key exists, otherwise "openrouter".
Result<void> pin_provider_for_cli_model(const platform::AppHandle& app, const std::optional<std::string>& stored,
                                        const std::optional<std::string>& env_default,
                                        const std::function<Result<void>(const std::string&)>& set_provider);

}  // namespace ravlin::cli
