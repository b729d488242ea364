// PLATFORM LAYER: the ServiceManagement stand-in (see service_management.hpp).
#include "platform/service_management.hpp"

#include "logging/log.hpp"
#include "platform/app.hpp"
#include "utils/files.hpp"
#include "wire/json.hpp"

namespace ravlin::platform {

namespace {

// Simulates daemon registration on one JSON file. Each operation holds the object's mutex while it
// loads the whole state and, if it changes something, writes the whole state back. Nothing is
// cached, so an edit made to the file between two calls is seen by the second. Calls that the
// application would make to the framework load through load_available and fail while it is
// switched off; those that play the user or the system use load and still work then.
constexpr std::string_view kLogTarget = "ravlin::platform::service_management";

}  // namespace

// Defined here so that the header needs no JSON library. It starts as an object, not null, so a
// fresh state passes the same key lookups as a loaded one.
struct ServiceManagement::Json {
  nlohmann::json value = nlohmann::json::object();
};

// Either the path or the error is kept; load() tests the error first, so the empty path is never
// read or written.
ServiceManagement::ServiceManagement(Result<std::filesystem::path> state_file) {
  if (state_file) {
    state_file_ = std::move(*state_file);
  } else {
    unresolved_ = std::move(state_file.error());
  }
}

std::shared_ptr<const ServiceManagement> ServiceManagement::of(const AppHandle& app) {
  if (auto existing = app.try_state<ServiceManagement>()) return existing;
  auto dir = app.app_data_dir();
  // A failed folder lookup is stored in the object rather than reported here, so callers meet the
  // reason in the result of their first operation.
  return app.state_or_emplace<ServiceManagement>(dir ? Result<std::filesystem::path>(*dir / "service-management.json")
                                                     : Result<std::filesystem::path>(fail(std::move(dir.error()))));
}

Result<ServiceManagement::Json> ServiceManagement::load() const {
  if (unresolved_) return fail(*unresolved_);
  auto text = utils::read_file_if_exists(state_file_);
  if (!text) return fail(std::move(text.error()).add_context("service management state unreadable"));
  Json state;
  if (!*text) return state;
  auto parsed = wire::parse(**text);
  if (parsed) state.value = std::move(*parsed);
  // Valid JSON such as [] or 3 is refused too, since the callers look up and set keys. Failing
  // here also stops them before save, which leaves the file as it was.
  if (!parsed || !state.value.is_object())
    return fail("service management state unreadable: {} is not a JSON object", state_file_.string());
  return state;
}

Result<ServiceManagement::Json> ServiceManagement::load_available() const {
  Json state = TRY(load());
  const auto available = state.value.find("available");
  // Only a literal false switches the framework off; null, 0 or "false" count as available.
  if (available != state.value.end() && *available == false) return fail(std::string(kServiceManagementUnavailable));
  return state;
}

Result<void> ServiceManagement::save(const Json& state) const {
  TRY_VOID(utils::create_private_dirs(state_file_.parent_path()));
  return utils::write_file_atomic(state_file_, wire::dump(state.value, wire::Style::Pretty), 0600);
}

namespace {

// Missing or mistyped parts read as not registered: {"status": "1"} gives 0, as the value is a
// string. An integer is passed on without a range check, so 7 stays 7.
int status_in(const nlohmann::json& state, std::string_view plist_name) {
  const auto daemons = state.find("daemons");
  if (daemons == state.end() || !daemons->is_object()) return kStatusNotRegistered;
  const auto daemon = daemons->find(std::string(plist_name));
  if (daemon == daemons->end() || !daemon->is_object()) return kStatusNotRegistered;
  const auto status = daemon->find("status");
  if (status == daemon->end() || !status->is_number_integer()) return kStatusNotRegistered;
  return status->get<int>();
}

}  // namespace

Result<int> ServiceManagement::daemon_status(std::string_view plist_name) const {
  std::lock_guard lock(mu_);
  const Json state = TRY(load_available());
  return status_in(state.value, plist_name);
}

Result<void> ServiceManagement::register_daemon(std::string_view plist_name) const {
  std::lock_guard lock(mu_);
  Json state = TRY(load_available());
  // Tested before the status, so while a refusal is set even an enabled daemon fails to register.
  if (const auto refusal = state.value.find("registerRefusal"); refusal != state.value.end() && refusal->is_string())
    return fail(refusal->get<std::string>());
  const int status = status_in(state.value, plist_name);
  // Returns without saving, so registering again neither rewrites the file nor takes an approval
  // back.
  if (status == kStatusEnabled || status == kStatusRequiresApproval) return {};
  // Indexing creates the missing levels: {} becomes {"daemons": {"<name>": {"status": 2}}}. Other
  // daemons and keys stay.
  state.value["daemons"][std::string(plist_name)]["status"] = kStatusRequiresApproval;
  logging::info(kLogTarget, "daemon {} registered; it waits for the user's approval in Login Items", plist_name);
  return save(state);
}

Result<void> ServiceManagement::unregister_daemon(std::string_view plist_name) const {
  std::lock_guard lock(mu_);
  Json state = TRY(load_available());
  // The entry is kept with status 0 rather than erased, and a daemon never seen before gets one
  // too.
  state.value["daemons"][std::string(plist_name)]["status"] = kStatusNotRegistered;
  return save(state);
}

Result<void> ServiceManagement::open_login_items_settings() const {
  std::lock_guard lock(mu_);
  Json state = TRY(load_available());
  const auto count = state.value.find("loginItemsOpened");
  // A missing or non-integer count starts again from 0, so this request stores 1.
  const int opened = count != state.value.end() && count->is_number_integer() ? count->get<int>() : 0;
  state.value["loginItemsOpened"] = opened + 1;
  logging::info(kLogTarget, "System Settings → General → Login Items & Extensions requested");
  return save(state);
}

Result<void> ServiceManagement::set_status(std::string_view plist_name, int status) const {
  std::lock_guard lock(mu_);
  Json state = TRY(load());
  state.value["daemons"][std::string(plist_name)]["status"] = status;
  return save(state);
}

Result<void> ServiceManagement::set_available(bool available) const {
  std::lock_guard lock(mu_);
  // Plain load matters here: through load_available, a stored false could never be turned back to
  // true.
  Json state = TRY(load());
  state.value["available"] = available;
  return save(state);
}

Result<void> ServiceManagement::set_register_refusal(std::optional<std::string> refusal) const {
  std::lock_guard lock(mu_);
  Json state = TRY(load());
  // An empty text is still a refusal; only nullopt lifts it, and erasing an absent key does
  // nothing.
  if (refusal) {
    state.value["registerRefusal"] = *refusal;
  } else {
    state.value.erase("registerRefusal");
  }
  return save(state);
}

Result<int> ServiceManagement::login_items_openings() const {
  std::lock_guard lock(mu_);
  // Readable while the framework is switched off, although requests made during that time fail
  // before they are counted.
  const Json state = TRY(load());
  const auto count = state.value.find("loginItemsOpened");
  return count != state.value.end() && count->is_number_integer() ? count->get<int>() : 0;
}

}  // namespace ravlin::platform
