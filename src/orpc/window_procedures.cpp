/*
 * Turns the finished outcome of a window operation into a procedure's reply; the operation itself
 * has already run in the caller.
 */
#include "orpc/window_procedures.hpp"

#include "commands/helpers.hpp"
#include "orpc/helpers.hpp"

namespace ravlin::orpc::detail {

HandlerResult<shared_types::OkResult> run_window_step(std::string_view procedure, std::string_view command,
                                                      const Result<void>& outcome) {
  if (outcome) return shared_types::OkResult{true};
  // capture_err runs first, because internal_err takes what it returns.
  return std::unexpected(helpers::internal_err(procedure, commands::helpers::capture_err(command, outcome.error())));
}

}  // namespace ravlin::orpc::detail
