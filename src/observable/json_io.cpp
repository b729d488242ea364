/*
 * Reads, writes and moves aside JSON state files, keeping a missing file, a failed read and bad
 * contents apart. read_json_file answers an empty optional for the first, a plain error for the
 * second and an error tagged with UnusableContents for the third. A caller can test that tag with
 * is_unusable_contents and call set_aside before write_json_file replaces what is at the path.
 */
#include "observable/json_io.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "utils/files.hpp"
#include "utils/text.hpp"

namespace ravlin::observable::json_io {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
}  // namespace

Result<std::optional<wire::Value>> read_json_file(const fs::path& path) {
  auto bytes = utils::read_file_if_exists(path);
  if (!bytes)
    return fail(std::move(bytes.error()).add_context(fmt::format("failed to read JSON at {}", path.string())));
  // Only a null optional ends here; an empty string goes on to the parser.
  if (!*bytes) return std::optional<wire::Value>{};
  if (!utils::is_valid_utf8(**bytes)) {
    return fail(Error(std::string(kNotUtf8))
                    .with_payload(UnusableContents{})
                    .add_context(fmt::format("failed to read JSON at {}", path.string())));
  }
  auto parsed = wire::parse(**bytes);
  if (!parsed) {
    return fail(std::move(parsed.error())
                    .with_payload(UnusableContents{})
                    .add_context(fmt::format("failed to parse JSON at {}", path.string())));
  }
  return std::optional<wire::Value>(std::move(*parsed));
}

Result<void> write_json_file(const fs::path& path, const wire::Value& value, int mode) {
  const fs::path parent = path.parent_path();
  // A bare file name such as "state.json" has an empty parent, so there is no folder to create.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    // The error code decides, not the return value, which is also false when the folder already
    // exists.
    if (ec) {
      return fail(Error(fmt::format("{} (os error {})", ec.message(), ec.value()))
                      .add_context(fmt::format("failed to create directory {}", parent.string())));
    }
  }
  const std::string text = wire::dump(value, wire::Style::Pretty);
  if (auto written = utils::write_file_atomic(path, text, mode); !written) {
    return fail(std::move(written.error()).add_context(fmt::format("failed to write JSON at {}", path.string())));
  }
  return {};
}

bool is_unusable_contents(const Error& error) { return error.payload<UnusableContents>() != nullptr; }

Result<std::optional<fs::path>> set_aside(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as present
  // and is moved itself.
  if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<fs::path>{};
  const std::string base = fmt::format("{}.unreadable-{}", path.string(), utils::unix_now());
  fs::path aside = base;
  // rename can replace an existing file, so a free name is sought first: "x.unreadable-100", then
  // "x.unreadable-100-1", then "x.unreadable-100-2".
  for (int n = 1; fs::exists(fs::symlink_status(aside, ec)); ++n) aside = fmt::format("{}-{}", base, n);
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    return fail(Error::from_errno(aside.string(), errno)
                    .add_context(fmt::format("failed to move unreadable file {} aside", path.string())));
  }
  return std::optional<fs::path>(std::move(aside));
}

}  // namespace ravlin::observable::json_io
