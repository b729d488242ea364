// PLATFORM LAYER: the key-value store file (see kv_store.hpp).
#include "platform/kv_store.hpp"

#include <cstdio>

#include "logging/log.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"
#include "wire/json.hpp"

namespace ravlin::platform {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "ravlin::platform::kv_store";
}

KvStore::KvStore(fs::path path, nlohmann::json data) : path_(std::move(path)), data_(std::move(data)) {}

Result<std::shared_ptr<KvStore>> KvStore::open(const fs::path& path, const utils::Clock& clock) {
  auto text = TRY_CTX(utils::read_file_if_exists(path), fmt::format("failed to open store {}", path.string()));
  nlohmann::json data = nlohmann::json::object();
  if (text) {
    auto parsed = wire::parse(*text);
    // Text that parses but is an array, a number or a string counts as unreadable too, because the
    // other methods rely on data_ being an object.
    if (parsed && parsed->is_object()) {
      data = std::move(*parsed);
    } else {
      const fs::path aside = fs::path(path.string() + fmt::format(".unreadable-{}", utils::unix_now(clock)));
      if (std::rename(path.c_str(), aside.c_str()) != 0) {
        // Stopping here leaves the old file in place; going on with an empty store would let the
        // next save() replace it.
        return fail(Error::from_errno(aside.string(), errno)
                        .add_context(fmt::format("failed to move unreadable store {} aside", path.string())));
      }
      logging::warn(kTarget, "store {} is not a JSON object; moved it to {} and started empty", path.string(),
                    aside.string());
    }
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<KvStore>(new KvStore(path, std::move(data)));
}

std::optional<nlohmann::json> KvStore::get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  // The copy is made while the lock is held, so a later set() or erase() does not reach it. A key
  // stored with JSON null gives a null value, not nullopt.
  return *it;
}

bool KvStore::has(std::string_view key) const {
  std::lock_guard lock(mu_);
  return data_.contains(key);
}

void KvStore::set(std::string_view key, nlohmann::json value) {
  std::lock_guard lock(mu_);
  data_[std::string(key)] = std::move(value);
}

bool KvStore::erase(std::string_view key) {
  std::lock_guard lock(mu_);
  return data_.erase(std::string(key)) > 0;
}

std::vector<std::string> KvStore::keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, _] : data_.items()) out.push_back(k);
  return out;
}

nlohmann::json KvStore::snapshot() const {
  std::lock_guard lock(mu_);
  return data_;
}

Result<void> KvStore::save() const {
  // Taken before mu_ and held through the write: otherwise a save that took its text earlier could
  // write last and put older data back.
  std::lock_guard save_lock(save_mu_);
  std::string text;
  {
    // Held just while the text is made, so get() and set() do not wait for the disk.
    std::lock_guard lock(mu_);
    text = wire::dump(data_, wire::Style::Pretty);
  }
  const std::string context = fmt::format("failed to save store {}", path_.string());
  // A bare name such as "store.json" has no parent folder to create.
  if (path_.has_parent_path()) TRY_VOID(with_context(utils::create_private_dirs(path_.parent_path()), context));
  return with_context(utils::write_file_atomic(path_, text, 0600), context);
}

}  // namespace ravlin::platform
