#pragma once
// PLATFORM LAYER: the shell's key-value store file. One JSON object per file;
// every handle to one file shares one in-memory copy (the application handle
// keeps one store per path), loaded when the file is first opened. Changes
// stay in memory until save(), which rewrites the whole file atomically
// (mode 0600; its folder is created 0700 when missing).
//
// A file that cannot be parsed as a JSON object is moved aside to
// "<name>.unreadable-<unix seconds>" with a warning, and the store starts
// empty, so the user's data is never silently overwritten.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/clock.hpp"
#include "utils/error.hpp"

namespace ravlin::platform {

class KvStore {
 public:
  // Loads the file (a missing file gives an empty store). Fails when the file
  // exists but cannot be read, or cannot be moved aside.
  static Result<std::shared_ptr<KvStore>> open(const std::filesystem::path& path,
                                               const utils::Clock& clock = utils::real_clock());

  const std::filesystem::path& path() const { return path_; }

  std::optional<nlohmann::json> get(std::string_view key) const;
  bool has(std::string_view key) const;
  void set(std::string_view key, nlohmann::json value);
  // Answers whether the key was there.
  bool erase(std::string_view key);
  // Keys in byte order.
  std::vector<std::string> keys() const;
  // The whole contents.
  nlohmann::json snapshot() const;

  // Writes the whole store to its file.
  Result<void> save() const;

 private:
  KvStore(std::filesystem::path path, nlohmann::json data);

  std::filesystem::path path_;
  mutable std::mutex mu_;       // guards data_
  mutable std::mutex save_mu_;  // one save at a time, so the file ends with the latest copy
  nlohmann::json data_;         // always an object
};

}  // namespace ravlin::platform
