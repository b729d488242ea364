/*
 * Turns the agent's closing call into a Done result that carries its summary. It checks nothing
 * about earlier build checks; that order is asked for only in the description given to the model.
 */
#include "evolve/tools/done.hpp"

#include "logging/log.hpp"

namespace ravlin::evolve::tools::done {

namespace {
constexpr std::string_view kLogTarget = "ravlin::evolve::tools::done";
}

ai::messages::Tool definition() {
  return {.name = "done",
          .description =
              "Signal that all changes are complete. IMPORTANT: Only call this AFTER you have verified your "
              "changes with build_check and are confident they work.",
          .parameters = {
              {"type", "object"},
              {"properties", {{"summary", {{"type", "string"}, {"description", "Description of changes made"}}}}},
              {"required", wire::Value::array({"summary"})},
          }};
}

Result<ToolResult> execute(const ToolContext& ctx) {
  const wire::Value& args = ctx.args;
  // The schema requires a summary, yet a missing or non-string one gets a default text instead of
  // an error, so the signal to finish still gets through.
  std::string summary = args.is_object() && args.contains("summary") && args["summary"].is_string()
                            ? args["summary"].get<std::string>()
                            : std::string("Changes complete");
  logging::info(kLogTarget, "Agent signaled done: {}", summary);
  return ToolResult{ToolResult::Done{std::move(summary)}};
}

}  // namespace ravlin::evolve::tools::done
