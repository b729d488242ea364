/*
 * Builds errors that carry either a kind or a system error number, and reads both back, deriving
 * the kind from the number where only that is present.
 */
#include "tovik/ctx/io.hpp"

#include <cerrno>

namespace ravlin::tovik::ctx {

IoErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case ENOTDIR:
      return IoErrorKind::NotADirectory;
    case EINTR:
      return IoErrorKind::Interrupted;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    // Where both names share one value, as on Linux, a second label would be a duplicate case and
    // fail to compile.
    case EOPNOTSUPP:
#endif
      return IoErrorKind::Unsupported;
    default:
      return IoErrorKind::Other;
  }
}

Error io_error(int err) { return Error::from_errno("", err); }

Error io_error(IoErrorKind kind, std::string message) { return Error(std::move(message)).with_payload(kind); }

Error interrupted() { return io_error(IoErrorKind::Interrupted, "operation interrupted"); }

IoErrorKind io_kind(const Error& error) {
  // An explicit kind wins; the number is translated only without one.
  if (const auto* kind = error.payload<IoErrorKind>()) return *kind;
  if (const auto* os = error.payload<OsError>()) return kind_of_errno(os->code);
  return IoErrorKind::Other;
}

std::optional<int> os_code(const Error& error) {
  if (const auto* os = error.payload<OsError>()) return os->code;
  return std::nullopt;
}

}  // namespace ravlin::tovik::ctx
