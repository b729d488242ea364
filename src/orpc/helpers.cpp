/*
 * Turns failures into internal RpcErrors and logs each one on the way. The public overloads differ
 * in the log target and in the form of the error they accept, and they all end in log_and_map. Log
 * and reply may carry different text: an Error can log its whole chain while the caller sees only
 * the top message.
 */
#include "orpc/helpers.hpp"

#include "commands/helpers.hpp"

#include "logging/event.hpp"

namespace ravlin::orpc::helpers {

namespace {

RpcError log_and_map(std::string_view target, std::string_view procedure, std::string_view logged,
                     std::string message) {
  logging::event(logging::Level::Error, target, "orpc error", {{"command", procedure}, {"error", logged}});
  return RpcError::internal(std::move(message));
}

// What the log line of an error value shows: the chain, unless it was
// logged already.
std::string logged_text(const Error& error) { return error.chain_logged() ? error.message() : error.full_message(); }

}  // namespace

RpcError internal_err(std::string_view procedure, std::string_view error) {
  return log_and_map(kLogTarget, procedure, error, std::string(error));
}

RpcError internal_err(std::string_view procedure, std::string&& error) {
  const std::string text = std::move(error);
  // The text is copied into the message, not moved, because the logged view still points into it.
  return log_and_map(kLogTarget, procedure, text, text);
}

// Without this overload a string literal would convert equally well to a view and to a temporary
// string, making the call ambiguous.
RpcError internal_err(std::string_view procedure, const char* error) {
  return internal_err(procedure, std::string_view(error));
}

// Causes beneath the top-level message stay in the log.
RpcError internal_err(std::string_view procedure, const Error& error) {
  return log_and_map(kLogTarget, procedure, logged_text(error), error.message());
}

RpcError internal_err_logged_as(std::string_view target, std::string_view procedure, std::string_view error) {
  return log_and_map(target, procedure, error, std::string(error));
}

RpcError internal_err_logged_as(std::string_view target, std::string_view procedure, const Error& error) {
  return log_and_map(target, procedure, logged_text(error), error.message());
}

// The name goes to capture_err first, and what that yields is then logged and answered under the
// procedure.
RpcError internal_err_named(std::string_view procedure, std::string_view name, const Error& error) {
  return internal_err(procedure, commands::helpers::capture_err(name, error));
}

RpcError internal_err_named(std::string_view procedure, std::string_view name, std::string_view error) {
  return internal_err(procedure, commands::helpers::capture_err(name, error));
}

}  // namespace ravlin::orpc::helpers
