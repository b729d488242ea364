/*
 * Checks how command lines become a Cli value or a message. The parser returns a variant: a Cli on
 * success, or a string that carries errors and help text alike. Most tests go through the parse
 * helper, and those that expect success read the options through evolve_of. The last test covers
 * the separate check that looks at the raw arguments to decide whether the command line mode
 * applies at all.
 */
#include "cli/cli.hpp"

#include <gtest/gtest.h>

namespace ravlin::cli {
namespace {

// Puts the program name in front, since parse_cli expects a full argument list; the tests then
// pass only what follows it.
std::variant<Cli, std::string> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "ravlin");
  return parse_cli(args);
}

// Returns a reference into the given variant, so callers keep the result in a named variable while
// they use it. On a message, the text is recorded as a failure first, and std::get then throws and
// ends the test. The command must be present, because it is dereferenced without a check.
const Evolve& evolve_of(const std::variant<Cli, std::string>& r) {
  if (auto* e = std::get_if<std::string>(&r)) ADD_FAILURE() << *e;
  return std::get<Evolve>(*std::get<Cli>(r).command);
}

TEST(ParseCli, PromptAloneLeavesEveryOptionAbsent) {
  auto r = parse({"evolve", "add ripgrep"});
  const Evolve& e = evolve_of(r);
  EXPECT_EQ(e.prompt, "add ripgrep");
  // Each field tests true when it holds a value, whatever that value is, so a default filled in by
  // the parser would fail here, even 0 or an empty string.
  EXPECT_FALSE(e.config || e.max_iterations || e.max_output_tokens || e.max_token_budget || e.evolve_provider ||
               e.evolve_model || e.summary_provider || e.summary_model || e.openai_key || e.openrouter_key ||
               e.ollama_url || e.host || e.out);
}

TEST(ParseCli, ShortAndLongOptions) {
  // The prompt comes last to show that it is still found after a long run of options. The budget,
  // 4294967295, is the largest unsigned 32-bit number.
  auto r = parse({"evolve",
                  "-c",
                  "/tmp/cfg",
                  "-m",
                  "40",
                  "--max-output-tokens",
                  "2048",
                  "--max-token-budget",
                  "4294967295",
                  "--evolve-provider",
                  "ollama",
                  "--evolve-model",
                  "qwen",
                  "--summary-provider",
                  "openai",
                  "--summary-model",
                  "gpt",
                  "--openai-key",
                  "k1",
                  "--openrouter-key",
                  "k2",
                  "--ollama-url",
                  "http://127.0.0.1:11434",
                  "--host",
                  "mac",
                  "--out",
                  "r.json",
                  "the prompt"});
  const Evolve& e = evolve_of(r);
  EXPECT_EQ(e.prompt, "the prompt");
  EXPECT_EQ(e.config, std::filesystem::path("/tmp/cfg"));
  EXPECT_EQ(e.max_iterations, 40u);
  EXPECT_EQ(e.max_output_tokens, 2048u);
  EXPECT_EQ(e.max_token_budget, 4294967295u);
  EXPECT_EQ(e.evolve_provider, "ollama");
  EXPECT_EQ(e.evolve_model, "qwen");
  EXPECT_EQ(e.summary_provider, "openai");
  EXPECT_EQ(e.summary_model, "gpt");
  EXPECT_EQ(e.openai_key, "k1");
  EXPECT_EQ(e.openrouter_key, "k2");
  EXPECT_EQ(e.ollama_url, "http://127.0.0.1:11434");
  EXPECT_EQ(e.host, "mac");
  EXPECT_EQ(e.out, std::filesystem::path("r.json"));
}

TEST(ParseCli, LargestMachineSizeValueIsAccepted) {
  // This is 2^64 - 1, the top of a 64-bit size; one more is rejected in the next test.
  auto r = parse({"evolve", "p", "--max-output-tokens", "18446744073709551615"});
  EXPECT_EQ(evolve_of(r).max_output_tokens, 18446744073709551615u);
}

TEST(ParseCli, NumbersAreDecimalOnlyAndInRange) {
  // The two long numbers are each one past the maximum of their option, and negative input must
  // fail instead of wrapping to a huge unsigned value. Hex, a plus sign and a leading space are
  // refused too. Keep the option at index 2 and its value at index 3, because the failure output
  // prints those positions.
  const std::vector<std::vector<std::string>> bad = {
      {"evolve", "p", "--max-token-budget", "4294967296"},
      {"evolve", "p", "--max-token-budget", "-1"},
      {"evolve", "p", "--max-output-tokens", "lots"},
      {"evolve", "p", "--max-output-tokens", "0x10"},
      {"evolve", "p", "--max-output-tokens", "+5"},
      {"evolve", "p", "--max-output-tokens", "18446744073709551616"},
      {"evolve", "p", "-m", "-1"},
      {"evolve", "p", "-m", " 5"},
  };
  for (const auto& args : bad) {
    auto r = parse(args);
    EXPECT_TRUE(std::holds_alternative<std::string>(r)) << args[2] << " " << args[3];
  }
}

TEST(ParseCli, MessagesNameTheOptionAlsoWhenItIsHidden) {
  // Input given as -m is still reported under the long name. The third row leaves out the value,
  // so only the option name is expected in the message.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"evolve", "--max-iterations", "0x10", "x"}, "--max-iterations: Value 0x10 is not a decimal number"},
      {{"evolve", "x", "-m", "99999999999999999999"}, "--max-iterations: Value 99999999999999999999 is out of range"},
      {{"evolve", "x", "--max-iterations"}, "--max-iterations"},
      {{"evolve", "--max-output-tokens", "0x10", "x"}, "--max-output-tokens: Value 0x10 is not a decimal number"},
  };
  for (const auto& [args, text] : cases) {
    auto r = parse(args);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << args[1];
    const std::string& message = std::get<std::string>(r);
    EXPECT_NE(message.find(text), std::string::npos) << message;
    // A leading colon would mean that the message was built with an empty option name, which can
    // happen when the option is hidden from help.
    EXPECT_FALSE(message.starts_with(":")) << message;
  }
}

TEST(ParseCli, StandardErrorsForPositionalsAndMissingPrompt) {
  EXPECT_TRUE(std::holds_alternative<std::string>(parse({"evolve", "one", "two"})));
  EXPECT_TRUE(std::holds_alternative<std::string>(parse({"evolve"})));
  EXPECT_TRUE(std::holds_alternative<std::string>(parse({"evolve", "p", "--unknown", "x"})));
}

// Arguments the command does not take are listed in the order given.
TEST(ParseCli, UnexpectedArgumentsAreListedInTheOrderGiven) {
  // The first free argument becomes the prompt and isn't listed: "a" in the first row, but "x" in
  // the second, where it follows two unknown options. In the third, "p" is already the prompt, so
  // "x" is left over. A single leftover switches the wording to the singular.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"evolve", "a", "b", "c", "d"}, "The following arguments were not expected: b c d\n"},
      {{"evolve", "--frob", "--blah", "x"}, "The following arguments were not expected: --frob --blah\n"},
      {{"evolve", "p", "--unknown", "x"}, "The following arguments were not expected: --unknown x\n"},
      {{"evolve", "a", "b"}, "The following argument was not expected: b\n"},
  };
  for (const auto& [args, text] : cases) {
    auto r = parse(args);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << args[1];
    // The whole message is compared, including the newline that ends each expected text and the
    // help hint after it.
    EXPECT_EQ(std::get<std::string>(r), text + "Run with --help for more information.");
  }
}

TEST(ParseCli, NoSubcommandParses) {
  auto r = parse({});
  ASSERT_TRUE(std::holds_alternative<Cli>(r));
  // Parsing succeeds without a subcommand, so code that uses the result has to test command before
  // reading it.
  EXPECT_FALSE(std::get<Cli>(r).command.has_value());
}

TEST(ParseCli, HelpIsRenderedAsTheErrorTextAndHidesMaxIterations) {
  // Help arrives in the same alternative as errors, so the variant type alone can't tell the two
  // apart.
  auto r = parse({"evolve", "--help"});
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  const std::string& help = std::get<std::string>(r);
  EXPECT_NE(help.find("Run an evolution with the given prompt"), std::string::npos);
  for (const char* opt : {"--config", "--max-output-tokens", "--max-token-budget", "--evolve-provider",
                          "--evolve-model", "--summary-provider", "--summary-model", "--openai-key", "--openrouter-key",
                          "--ollama-url", "--host", "--out", "The prompt to use for evolution"}) {
    EXPECT_NE(help.find(opt), std::string::npos) << opt;
  }
  // Searched without the dashes, so a mention in another option's description would fail as well.
  // The option still parses, as the tests above show.
  EXPECT_EQ(help.find("max-iterations"), std::string::npos);
  auto root = parse({"--help"});
  ASSERT_TRUE(std::holds_alternative<std::string>(root));
  EXPECT_NE(std::get<std::string>(root).find("macOS nix-darwin configuration manager"), std::string::npos);
}

TEST(ShouldRunCli, OnlyExactEvolveAsFirstArgument) {
  using V = std::vector<std::string>;
  // These lists include the program name, so the word tested is at index 1. It must match in full
  // and in case, and a list with no such entry gives false.
  EXPECT_TRUE(should_run_cli(V{"ravlin", "evolve"}));
  EXPECT_TRUE(should_run_cli(V{"ravlin", "evolve", "x"}));
  EXPECT_FALSE(should_run_cli(V{"ravlin"}));
  EXPECT_FALSE(should_run_cli(V{"ravlin", "Evolve"}));
  EXPECT_FALSE(should_run_cli(V{"ravlin", "evolve2"}));
  EXPECT_FALSE(should_run_cli(V{"ravlin", "--evolve"}));
  EXPECT_FALSE(should_run_cli(V{"ravlin", "x", "evolve"}));
}

}  // namespace
}  // namespace ravlin::cli
