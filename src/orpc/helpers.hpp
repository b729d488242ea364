#pragma once
// Mapping a procedure's failure onto the error record: every procedure body
// ends a failure here, after the failure went through the command layer's
// capture_err where the procedure shares its steps with a shell command.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orpc/error.hpp"
#include "orpc/router.hpp"
#include "utils/error.hpp"

namespace ravlin::orpc::helpers {

inline constexpr std::string_view kLogTarget = "ravlin::orpc::helpers";

// Writes the error-level event "orpc error" with the fields `command` (the
// procedure key, such as "darwin.applyStreamStart") and `error`, and gives
// RpcError {"INTERNAL_SERVER_ERROR", 500, the text, no data, not defined}.
// An error value answers its top-level message; the log line shows its whole
// chain, or only the top-level message when the chain was logged already
// (Error::chain_logged: it went through capture_err), so that a failure's
// causes are written once.
RpcError internal_err(std::string_view procedure, std::string_view error);
RpcError internal_err(std::string_view procedure, std::string&& error);
RpcError internal_err(std::string_view procedure, const char* error);
RpcError internal_err(std::string_view procedure, const Error& error);

// The same mapping, with the log line written under another module's target
// (procedure groups that keep their own form of internal_err).
RpcError internal_err_logged_as(std::string_view target, std::string_view procedure, std::string_view error);
RpcError internal_err_logged_as(std::string_view target, std::string_view procedure, const Error& error);

// A failed step that a procedure reports as a command error first: the
// "command error" event under `name` (commands::helpers::capture_err, with
// the chain), then the mapping above (its log line with the top-level
// message).
RpcError internal_err_named(std::string_view procedure, std::string_view name, const Error& error);
RpcError internal_err_named(std::string_view procedure, std::string_view name, std::string_view error);

// The answer of a procedure that runs its twin shell command's body: the
// body's value, or its error (reported under the command's name where the
// body passed it through capture_err) mapped with internal_err under the
// procedure key.
template <typename T>
HandlerResult<T> answer_twin(std::string_view procedure, Result<T> outcome) {
  if (!outcome) return std::unexpected(internal_err(procedure, outcome.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*outcome);
  }
}

}  // namespace ravlin::orpc::helpers
