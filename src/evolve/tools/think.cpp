/*
 * Takes a thought from the model, writes it to the log and hands it back as a result of its own
 * kind, together with its category. Nothing else is read or changed, so a call has no effect on
 * the repository.
 */
#include "evolve/tools/think.hpp"

#include "evolve/tools/rules.hpp"
#include "logging/log.hpp"

namespace ravlin::evolve::tools::think {

namespace {
constexpr std::string_view kLogTarget = "ravlin::evolve::tools::think";
}

// The schema marks the category as required and limits it to five words, but execute enforces
// neither.
ai::messages::Tool definition() {
  return {
      .name = "think",
      .description =
          "Use this tool to think through problems step by step. You should use this tool FREQUENTLY - before "
          "reading files, before making edits, when analyzing errors, and when planning your approach. Categories: "
          "'planning' for initial strategy, 'analysis' for understanding code, 'debugging' for fixing errors, "
          "'verification' for checking your work. Keep thought concise and actionable (prefer 1-2 sentences, <= 200 "
          "characters).",
      .parameters = {
          {"type", "object"},
          {"properties",
           {{"category",
             {{"type", "string"},
              {"enum", wire::Value::array({"planning", "analysis", "debugging", "verification", "other"})},
              {"description", "Category of thinking"}}},
            {"thought",
             {{"type", "string"},
              {"description", "Brief thought content, ideally 1-2 sentences and <= 200 characters"}}}}},
          {"required", wire::Value::array({"category", "thought"})},
      }};
}

Result<ToolResult> execute(const ToolContext& ctx) {
  const wire::Value* category = ctx.args.is_object() && ctx.args.contains("category") ? &ctx.args["category"] : nullptr;
  const wire::Value* thought = ctx.args.is_object() && ctx.args.contains("thought") ? &ctx.args["thought"] : nullptr;
  // A missing or non-string category becomes "other", while an unlisted word such as "design" is
  // kept.
  std::string category_text = category != nullptr && category->is_string() ? category->get<std::string>() : "other";
  if (thought == nullptr || !thought->is_string()) return fail("think: missing thought");
  std::string thought_text = thought->get<std::string>();
  // The info line is cut at 200 characters, the length the description asks for; the debug line
  // keeps the whole thought. Both are written before the return, which moves the strings away.
  logging::info(kLogTarget, "🧠 THINKING [{}]: {}", category_text, truncate_for_log(thought_text, 200));
  logging::debug(kLogTarget, "Full thought: {}", thought_text);
  return ToolResult{ToolResult::Think{std::move(category_text), std::move(thought_text)}};
}

}  // namespace ravlin::evolve::tools::think
