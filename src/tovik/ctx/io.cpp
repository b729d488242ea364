#include "tovik/ctx/io.hpp"

#include <cerrno>

#include "utils/error.hpp"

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
    case EOPNOTSUPP:
#endif
      return IoErrorKind::Unsupported;
    default:
      return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int err) { return IoError(kind_of_errno(err), err, os_error_text(err)); }

IoError IoError::custom(IoErrorKind kind, std::string message) {
  return IoError(kind, std::nullopt, std::move(message));
}

IoError IoError::interrupted() { return IoError(IoErrorKind::Interrupted, std::nullopt, "operation interrupted"); }

}  // namespace ravlin::tovik::ctx
