#pragma once
// Persistence back-ends of observables: where a persisted value is loaded
// from at start-up and written to after every write.
//
//   AppDataJson               one JSON file in the application data folder
//   ConfiguredRepoScopedJson  "settings.json" in the ".ravlin" folder of the
//                             configured configuration directory, with a
//                             "README.md" beside it; resolved afresh on every
//                             call, and inert while no directory is configured

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/app.hpp"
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

class AppDataJson final : public Persistence {
 public:
  explicit AppDataJson(std::filesystem::path path) : path_(std::move(path)) {}

  // The file `file_name` in the application data folder (env::app_data_dir).
  static Result<std::shared_ptr<AppDataJson>> in_app_data(const platform::AppHandle& app, std::string_view file_name);

  const std::filesystem::path& path() const { return path_; }

  Result<std::optional<wire::Value>> load() override;
  Result<void> flush(const wire::Value& value) override;
  Result<std::optional<std::filesystem::path>> set_aside() override;

 private:
  std::filesystem::path path_;
};

class ConfiguredRepoScopedJson final : public Persistence {
 public:
  explicit ConfiguredRepoScopedJson(platform::AppHandle app) : app_(std::move(app)) {}

  // The settings file of the configured configuration directory; nothing
  // while none is configured; the error of looking the directory up.
  Result<std::optional<std::filesystem::path>> path() const;

  Result<std::optional<wire::Value>> load() override;
  // Writes nothing while no directory is configured. Creates the ".ravlin"
  // folder and its README first.
  Result<void> flush(const wire::Value& value) override;
  Result<std::optional<std::filesystem::path>> set_aside() override;

 private:
  platform::AppHandle app_;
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
void report_set_aside(Persistence& backend, std::string_view reason);
}

template <wire::Encodable T>
std::optional<T> read_or_set_aside(Persistence& backend, const wire::Value& value) {
  auto record = wire::from_value<T>(value);
  if (record) return std::move(*record);
  detail::report_set_aside(backend, record.error().message());
  return std::nullopt;
}

}  // namespace ravlin::observable::persistence
