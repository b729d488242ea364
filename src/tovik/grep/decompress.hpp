#pragma once
// Compressed files read through an outside decompressor: the program is
// chosen by the file's name (".gz" runs gzip, ".zst" zstd, ...), reads the
// file and writes the decompressed bytes to its standard output, which the
// search reads like an opened file.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/process.hpp"
#include "tovik/ctx/streams.hpp"

namespace ravlin::tovik::grep {

struct Decompressor {
  std::string program;
  std::vector<std::string> args;  // the file's path follows them
};

// The decompressor for a file, by the extension of its name; none when the
// name is not that of a known compressed format.
std::optional<Decompressor> decompressor_for(std::string_view path);

// The standard output of a running decompressor. Its standard error is
// collected while the output is read; when the output ends and the program
// failed, the read fails with what it said (or its exit status).
class DecompressSource final : public ctx::InputStream {
 public:
  // Starts the decompressor for `path`; fails with "could not run <program>:
  // <reason>" when it cannot be started.
  static Result<std::unique_ptr<DecompressSource>> open(const std::string& path, const Decompressor& with);

  Result<std::size_t> read(std::span<char> buf) override;

 private:
  DecompressSource(process::Child child, std::string program)
      : child_(std::move(child)), program_(std::move(program)) {}
  // Reads what is waiting on standard error; false once it has closed.
  void drain_stderr();
  Result<void> finish();

  process::Child child_;
  std::string program_;
  std::string stderr_;
  bool out_open_ = true;
  bool err_open_ = true;
  bool finished_ = false;
};

}  // namespace ravlin::tovik::grep
