#pragma once
// The command line of `ravlin`: the `evolve` subcommand and its options.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "utils/error.hpp"

namespace ravlin::cli {

struct Evolve {
  std::string prompt;
  std::optional<std::filesystem::path> config;
  std::optional<std::size_t> max_iterations;
  std::optional<std::size_t> max_output_tokens;
  std::optional<std::uint32_t> max_token_budget;
  std::optional<std::string> evolve_provider;
  std::optional<std::string> evolve_model;
  std::optional<std::string> summary_provider;
  std::optional<std::string> summary_model;
  std::optional<std::string> openai_key;
  std::optional<std::string> openrouter_key;
  std::optional<std::string> ollama_url;
  std::optional<std::string> host;
  std::optional<std::filesystem::path> out;
};

using Commands = std::variant<Evolve>;

struct Cli {
  std::optional<Commands> command;
};

// Yes when the first argument after the program name is exactly "evolve".
bool should_run_cli(std::span<const std::string> args);

// Parses the whole argument list (program name first). The error is the
// parser's rendered text: the help itself for a help request, otherwise the
// error message with usage.
std::variant<Cli, std::string> parse_cli(std::span<const std::string> args);

}  // namespace ravlin::cli
