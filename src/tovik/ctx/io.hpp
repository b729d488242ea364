#pragma once
// I/O errors of the search engine are Errors that keep the kind of failure
// (the walker treats "not found" and "permission denied" differently from
// other errors) and a readable text: the operating system's description for
// system errors ("<description> (os error N)", Error::from_errno), or a fixed
// text of the engine's own carrying its kind as the payload IoErrorKind.

#include <optional>
#include <string>

#include "utils/error.hpp"

namespace ravlin::tovik::ctx {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  NotADirectory,
  Interrupted,
  InvalidInput,
  InvalidData,
  Unsupported,
  Other,
};

IoErrorKind kind_of_errno(int err);

// A system error: "<description> (os error N)", with the payload OsError.
Error io_error(int err);
// An error of the given kind with its own text.
Error io_error(IoErrorKind kind, std::string message);
// The interrupted kind without a system error: "operation interrupted".
Error interrupted();

// The kind of an error: the one it carries, the one its system error number
// tells, or Other.
IoErrorKind io_kind(const Error& error);
// The system error number of an error made from one.
std::optional<int> os_code(const Error& error);

}  // namespace ravlin::tovik::ctx
