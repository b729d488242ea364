/*
 * Makes error records and carries them to the reply. A factory pairs a code with its status, the
 * conversion packs the record into an `Error` for the handler's result, and `wire_info` describes
 * how it is written out.
 */
#include "orpc/error.hpp"

namespace ravlin::orpc {

using wire::field;

RpcError RpcError::bad_request(std::string message) {
  return RpcError{std::string(kBadRequest), 400, std::move(message), std::nullopt, false};
}

RpcError RpcError::not_found(std::string message) {
  return RpcError{std::string(kNotFound), 404, std::move(message), std::nullopt, false};
}

RpcError RpcError::internal(std::string message) {
  return RpcError{std::string(kInternalServerError), 500, std::move(message), std::nullopt, false};
}

// A status of 404 is kept, while 99 or 1000 becomes 500.
int RpcError::reply_status() const { return status >= 100 && status <= 999 ? status : 500; }

// The payload is a copy of the whole record, so code, status and data survive beside the message.
RpcError::operator Error() const { return Error(message).with_payload(*this); }

const wire::RecordInfo<RpcError>& wire_info(wire::Tag<RpcError>) {
  // Built on the first call and shared afterwards, so the returned reference stays valid.
  static const auto info = wire::record<RpcError>(
      "RpcError", "The error a procedure call answers with.",
      {
          field<&RpcError::code>("code", "Upper-case error code."),
          field<&RpcError::status>("status", "The status that belongs to the code."),
          field<&RpcError::message>("message", "Human-readable text."),
          field<&RpcError::data>("data", "Extra data, when there is any.").skip_if_absent(),
          field<&RpcError::defined>("defined", "Whether the procedure declares this error."),
      });
  return info;
}

}  // namespace ravlin::orpc
