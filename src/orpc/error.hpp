#pragma once
// The error record a procedure answers with, as the front end receives it in
// the reply's body.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"
#include "wire/record.hpp"

namespace ravlin::orpc {

inline constexpr std::string_view kBadRequest = "BAD_REQUEST";
inline constexpr std::string_view kNotFound = "NOT_FOUND";
inline constexpr std::string_view kInternalServerError = "INTERNAL_SERVER_ERROR";

struct RpcError {
  std::string code;                 // upper case: "BAD_REQUEST", "NOT_FOUND", "INTERNAL_SERVER_ERROR"
  std::int32_t status = 500;        // the status that belongs to the code
  std::string message;              // shown to the user
  std::optional<wire::Value> data;  // left out of the object when absent
  bool defined = false;

  static RpcError bad_request(std::string message);
  static RpcError not_found(std::string message);
  static RpcError internal(std::string message);

  // The reply's status for this error: its own when that lies in 100..999,
  // otherwise 500.
  int reply_status() const;

  // A handler's failure that answers this record: an Error of its message,
  // with the record as its payload.
  operator Error() const;  // NOLINT: handlers return the record as their error

  bool operator==(const RpcError&) const = default;
};

const wire::RecordInfo<RpcError>& wire_info(wire::Tag<RpcError>);

}  // namespace ravlin::orpc
