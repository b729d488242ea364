#pragma once
// I/O errors of the search engine. They keep the kind of failure (the walker
// treats "not found" and "permission denied" differently from other errors)
// and a readable text: the operating system's description for system errors,
// or a fixed text for the engine's own.

#include <expected>
#include <optional>
#include <string>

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

class IoError {
 public:
  // A system error: the kind follows from the number, the text is
  // "<description> (os error N)".
  static IoError from_errno(int err);
  // An error of the given kind with its own text.
  static IoError custom(IoErrorKind kind, std::string message);
  // The interrupted kind without a system error: "operation interrupted".
  static IoError interrupted();

  IoErrorKind kind() const { return kind_; }
  std::optional<int> os_code() const { return os_code_; }
  const std::string& message() const { return message_; }
  const std::string& to_string() const { return message_; }

  bool operator==(const IoError&) const = default;

 private:
  IoError(IoErrorKind kind, std::optional<int> code, std::string message)
      : kind_(kind), os_code_(code), message_(std::move(message)) {}

  IoErrorKind kind_;
  std::optional<int> os_code_;
  std::string message_;
};

IoErrorKind kind_of_errno(int err);

template <typename T>
using IoResult = std::expected<T, IoError>;

}  // namespace ravlin::tovik::ctx
