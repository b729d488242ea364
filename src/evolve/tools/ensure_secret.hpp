#pragma once
// The ensure_secret tool: creates a SOPS-encrypted secret whose value only
// the user types, and optionally wires it into a Nix file. An injection into
// the app's ".ravlin" folder is refused before anything happens.

#include "ai/messages.hpp"
#include "evolve/tools/tool_table.hpp"
#include "utils/error.hpp"

namespace ravlin::evolve::tools::ensure_secret {

ai::messages::Tool definition();
Result<ToolResult> execute(const ToolContext& ctx);

// Puts "[REDACTED]" in place of the "content" of a "scaffold" object: the
// skeleton of the secret file never leaves the call.
void redact_arguments(wire::Value& arguments);

}  // namespace ravlin::evolve::tools::ensure_secret
