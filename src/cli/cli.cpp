/*
 * Turns the argument list into a Cli value, or into the text to show when parsing stops. The
 * parser library fills local variables, which are copied into an Evolve only after the whole parse
 * has succeeded. Numeric options stay strings through the parser: decimal_up_to checks them, and
 * to_number converts them later, relying on that check. Help requests and mistakes both arrive as
 * exceptions and are rendered to one string, so nothing is printed here.
 */
#include "cli/cli.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>

namespace ravlin::cli {

namespace {

// The parser library converts integers with base detection ("0x10", "010",
// "+5", and "-1" wrapping to the maximum); these options take plain decimal
// digits only, within the range of their type.
CLI::Validator decimal_up_to(std::uint64_t max, const std::string& type_name) {
  return CLI::Validator(
      [max](std::string& value) -> std::string {
        if (value.empty()) return "Value is empty";
        std::uint64_t n = 0;
        for (char c : value) {
          if (c < '0' || c > '9') return "Value " + value + " is not a decimal number";
          const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
          // Tested before multiplying, so `n` cannot wrap. With max 4294967295 and n = 429496729,
          // a next digit 5 passes, as (max - 5) / 10 is 429496729; a 6 gives 429496728 and is
          // refused.
          if (n > (max - digit) / 10) return "Value " + value + " is out of range";
          n = n * 10 + digit;
        }
        return {};
      },
      type_name);
}

// Leaves the given options out of the help text. Hiding an option through
// an empty group would also empty its name in error messages.
class HidingFormatter : public CLI::Formatter {
 public:
  explicit HidingFormatter(std::vector<const CLI::Option*> hidden) : hidden_(std::move(hidden)) {}
  std::string make_option(const CLI::Option* opt, bool is_positional) const override {
    // Options are matched by address, so the pointers must come from the same app whose help is
    // being formatted. An empty string adds nothing to the help.
    if (std::find(hidden_.begin(), hidden_.end(), opt) != hidden_.end()) return {};
    return CLI::Formatter::make_option(opt, is_positional);
  }

 private:
  std::vector<const CLI::Option*> hidden_;
};

// Expects text that has passed decimal_up_to with a maximum that fits T: nothing is checked here,
// and a non-digit or a longer number would give a wrong value. An option that was not given stays
// without a value.
template <typename T>
std::optional<T> to_number(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *s) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return static_cast<T>(n);
}

}  // namespace

// The size test guards the index. Options before the subcommand are not skipped, so {"ravlin",
// "--help", "evolve"} gives false.
bool should_run_cli(std::span<const std::string> args) { return args.size() >= 2 && args[1] == "evolve"; }

std::variant<Cli, std::string> parse_cli(std::span<const std::string> args) {
  CLI::App app{"macOS nix-darwin configuration manager", "ravlin"};
  // Zero subcommands is allowed, so a bare program name parses successfully and leaves `command`
  // empty.
  app.require_subcommand(0, 1);

  auto* evolve = app.add_subcommand("evolve", "Run an evolution with the given prompt");

  std::string prompt;
  // The numeric options are strings here so that the validators see the raw text and the library's
  // own integer conversion is not used.
  std::optional<std::string> config, max_iterations, max_output_tokens, max_token_budget, evolve_provider, evolve_model,
      summary_provider, summary_model, openai_key, openrouter_key, ollama_url, host, out;

  evolve->add_option("prompt", prompt, "The prompt to use for evolution")->option_text("PROMPT")->required();
  evolve->add_option("-c,--config", config, "Path to the config directory")->option_text("CONFIG");
  const CLI::Option* legacy_iterations = evolve
                                             ->add_option(
                                                 "-m,--max-iterations", max_iterations,
                                                 "Legacy fallback for providers that do not report token usage")
                                             ->option_text("MAX_ITERATIONS")
                                             ->check(decimal_up_to(std::numeric_limits<std::size_t>::max(),
                                                                   "MAX_ITERATIONS"));
  // Set on the subcommand, whose help lists the option; the option itself still parses and keeps
  // its name in error messages.
  evolve->formatter(std::make_shared<HidingFormatter>(std::vector<const CLI::Option*>{legacy_iterations}));
  evolve
      ->add_option("--max-output-tokens", max_output_tokens, "Maximum output tokens requested per evolution model call")
      ->option_text("MAX_OUTPUT_TOKENS")
      ->check(decimal_up_to(std::numeric_limits<std::size_t>::max(), "MAX_OUTPUT_TOKENS"));
  evolve->add_option("--max-token-budget", max_token_budget, "Maximum provider-reported tokens for the evolution")
      ->option_text("MAX_TOKEN_BUDGET")
      ->check(decimal_up_to(std::numeric_limits<std::uint32_t>::max(), "MAX_TOKEN_BUDGET"));
  evolve->add_option("--evolve-provider", evolve_provider, "Provider for evolution (e.g., openai, openrouter, ollama)")
      ->option_text("EVOLVE_PROVIDER");
  evolve->add_option("--evolve-model", evolve_model, "Model name for evolution")->option_text("EVOLVE_MODEL");
  evolve->add_option("--summary-provider", summary_provider, "Provider for summarization")
      ->option_text("SUMMARY_PROVIDER");
  evolve->add_option("--summary-model", summary_model, "Model name for summarization")->option_text("SUMMARY_MODEL");
  evolve->add_option("--openai-key", openai_key, "OpenAI API key")->option_text("OPENAI_KEY");
  evolve->add_option("--openrouter-key", openrouter_key, "OpenRouter API key")->option_text("OPENROUTER_KEY");
  evolve->add_option("--ollama-url", ollama_url, "Ollama API base URL")->option_text("OLLAMA_URL");
  evolve->add_option("--host", host, "Host attribute (e.g., aarch64-darwin)")->option_text("HOST");
  evolve->add_option("--out", out, "Optional output file to write JSON result")->option_text("OUT");

  // The parser takes arguments after the program name, in reverse order.
  std::vector<std::string> rest;
  // Stopping at 1 leaves out the program name: {"ravlin", "evolve", "hi"} becomes {"hi",
  // "evolve"}. An empty list gives an empty `rest`.
  for (std::size_t i = args.size(); i > 1; --i) rest.push_back(args[i - 1]);
  if (!args.empty()) app.name(args[0]);

  // The library's exit() does not end the process: it writes the text and returns a code, which is
  // not needed here. Help goes to the first stream and errors to the second, so joining the two
  // covers both cases.
  auto rendered = [&app](const CLI::ParseError& e) {
    std::ostringstream out_stream, err_stream;
    app.exit(e, out_stream, err_stream);
    std::string text = out_stream.str() + err_stream.str();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  // ExtrasError derives from ParseError, so its handler must come first or the general one would
  // take it.
  try {
    app.parse(rest);
  } catch (const CLI::ExtrasError& e) {
    // The parser leaves the unexpected arguments in `rest`, in the order
    // given, and its message joins them last to first: they are listed in
    // the order given.
    return rendered(CLI::ExtrasError(e.get_name(), std::vector<std::string>(rest.rbegin(), rest.rend())));
  } catch (const CLI::ParseError& e) {
    return rendered(e);
  }

  Cli cli;
  // Tells a parsed subcommand from none at all; without this test a bare call would yield an
  // Evolve with an empty prompt.
  if (evolve->parsed()) {
    Evolve e;
    e.prompt = prompt;
    if (config) e.config = std::filesystem::path(*config);
    e.max_iterations = to_number<std::size_t>(max_iterations);
    e.max_output_tokens = to_number<std::size_t>(max_output_tokens);
    e.max_token_budget = to_number<std::uint32_t>(max_token_budget);
    e.evolve_provider = evolve_provider;
    e.evolve_model = evolve_model;
    e.summary_provider = summary_provider;
    e.summary_model = summary_model;
    e.openai_key = openai_key;
    e.openrouter_key = openrouter_key;
    e.ollama_url = ollama_url;
    e.host = host;
    if (out) e.out = std::filesystem::path(*out);
    cli.command = std::move(e);
  }
  return cli;
}

}  // namespace ravlin::cli
