#pragma once
// Persistence back-ends of observables: where a persisted value is loaded
// from at start-up and written to after every write.
//
//   JsonFile  one JSON file at a fixed path (state files of the application
//             data folder)
// Back-ends that look their file up afresh live with the state that knows
// where (state::config_dir::ConfiguredRepoScopedJson).

#include <filesystem>
#include <optional>
#include <string_view>

#include "utils/error.hpp"
#include "wire/codec.hpp"

namespace ravlin::observable::persistence {

class Persistence {
 public:
  virtual ~Persistence() = default;
  // Nothing when nothing is stored; the stored JSON value otherwise.
  virtual Result<std::optional<wire::Value>> load() = 0;
  virtual Result<void> flush(const wire::Value& value) = 0;
  // Moves the stored file aside because its contents could not be used, so
  // that the next flush does not overwrite it. Answers where it went, or
  // nothing when nothing is stored.
  virtual Result<std::optional<std::filesystem::path>> set_aside() = 0;
};

class JsonFile final : public Persistence {
 public:
  explicit JsonFile(std::filesystem::path path) : path_(std::move(path)) {}
  JsonFile(const std::filesystem::path& folder, std::string_view file_name) : path_(folder / file_name) {}

  const std::filesystem::path& path() const { return path_; }

  Result<std::optional<wire::Value>> load() override;
  Result<void> flush(const wire::Value& value) override;
  Result<std::optional<std::filesystem::path>> set_aside() override;

 private:
  std::filesystem::path path_;
};

// Loads through the back-end for a loader. A stored file whose contents are
// not JSON is moved aside with a warning and counts as nothing stored; a
// failure to read it is the error.
Result<std::optional<wire::Value>> load_usable(Persistence& backend);

// Reads a loaded value as T. When it does not read, the file is moved aside
// with a warning (so the defaults that the caller then uses never overwrite
// it) and nothing is returned; a failure to move it is only logged.
template <wire::Encodable T>
std::optional<T> read_or_set_aside(Persistence& backend, const wire::Value& value);

// A record loaded through the back-end, or `defaults` when nothing usable is
// stored.
template <wire::Encodable T>
Result<T> load_or_default(Persistence& backend, T defaults = T{}) {
  auto loaded = TRY(load_usable(backend));
  if (!loaded) return defaults;
  if (auto record = read_or_set_aside<T>(backend, *loaded)) return std::move(*record);
  return defaults;
}

namespace detail {
void report_set_aside(Persistence& backend, const Error& reason);
}

template <wire::Encodable T>
std::optional<T> read_or_set_aside(Persistence& backend, const wire::Value& value) {
  auto record = wire::from_value<T>(value);
  if (record) return std::move(*record);
  detail::report_set_aside(backend, record.error());
  return std::nullopt;
}

}  // namespace ravlin::observable::persistence
