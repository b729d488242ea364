/*
 * Declares a tool for asking the user and turns its call into a Question result, without waiting
 * for anything itself. A call without a usable question is an error, while flaws in the optional
 * choices are tolerated.
 */
#include "evolve/tools/ask_user.hpp"

#include "logging/log.hpp"

namespace ravlin::evolve::tools::ask_user {

namespace {
constexpr std::string_view kLogTarget = "ravlin::evolve::tools::ask_user";
}

ai::messages::Tool definition() {
  return {.name = "ask_user",
          .description =
              "Ask the user a question and wait for their response. Use this when you need clarification, want to "
              "confirm a destructive action, or need the user to choose between options. The question should be clear "
              "and specific. Optionally provide a list of choices for the user to pick from.",
          .parameters = {
              {"type", "object"},
              {"properties",
               {{"question", {{"type", "string"}, {"description", "The question to ask the user"}}},
                {"choices",
                 {{"type", "array"},
                  {"items", {{"type", "string"}}},
                  {"description", "Optional list of choices for the user to pick from"}}}}},
              {"required", wire::Value::array({"question"})},
          }};
}

Result<ToolResult> execute(const ToolContext& ctx) {
  const wire::Value& args = ctx.args;
  // The tests run left to right, so the key is looked up only in an object that has it.
  if (!args.is_object() || !args.contains("question") || !args["question"].is_string()) {
    return fail("ask_user: missing question");
  }
  std::string question = args["question"].get<std::string>();
  std::optional<std::vector<std::string>> choices;
  if (args.contains("choices") && args["choices"].is_array()) {
    // An array, even an empty one, gives a list, while absent choices or another type leave the
    // optional unset.
    choices.emplace();
    for (const wire::Value& choice : args["choices"]) {
      // Entries that are not strings are dropped: ["yes", 3] gives just "yes".
      if (choice.is_string()) choices->push_back(choice.get<std::string>());
    }
  }
  // Logged before the next line moves the text away.
  logging::info(kLogTarget, "❓ Agent asking user: {}", question);
  return ToolResult{ToolResult::Question{std::move(question), std::move(choices)}};
}

}  // namespace ravlin::evolve::tools::ask_user
