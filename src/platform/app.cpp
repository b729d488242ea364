// PLATFORM LAYER: the application handle (see app.hpp).
#include "platform/app.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "logging/log.hpp"

namespace ravlin::platform {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "ravlin::platform";
}

namespace detail {

// What all copies of an AppHandle point at. State, events, stores and the desktop records have
// separate mutexes, so a slow listener or a store being opened does not hold up a state lookup.
struct AppShared {
  // Every task is joined before any member goes: tasks use them.
  ~AppShared() { tasks.shutdown(); }

  // The context, folders and clock are set in create before any handle exists and only read
  // afterwards, so they need no lock.
  AppContext context;
  Result<UserFolders> folders;
  const utils::Clock* clock = nullptr;

  // Shared, so that lookups can run side by side; only registering a new object takes it
  // exclusively.
  mutable std::shared_mutex state_mu;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state;

  // Held while an event is delivered, so listeners see one global order. It
  // is recursive so that a listener that emits does not deadlock (its event
  // is then delivered before the outer one reaches later listeners).
  mutable std::recursive_mutex event_mu;
  std::uint64_t next_sequence = 1;
  std::uint64_t next_listener = 1;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<EventListener>>> listeners;

  mutable std::mutex store_mu;
  std::map<fs::path, std::shared_ptr<KvStore>> stores;

  mutable std::mutex desktop_mu;
  // The transparent comparison lets a string_view be looked up without building a string.
  std::map<std::string, bool, std::less<>> windows;  // label -> has the focus
  std::vector<Notification> notifications;
  std::vector<AttentionRequest> attention;

  mutable utils::TaskGroup tasks;
};

}  // namespace detail

AppHandle AppHandle::create(AppOptions options) {
  auto shared = std::make_shared<detail::AppShared>();
  shared->context = std::move(options.context);
  // An error in finding the folders is kept, not raised: the application still starts, and
  // app_data_dir reports the error when it is needed.
  shared->folders = options.folders ? std::move(*options.folders) : UserFolders::from_environment();
  // A null clock falls back to the real one, so clock() can dereference the pointer unchecked.
  shared->clock = options.clock ? options.clock : &utils::real_clock();
  return AppHandle(std::move(shared));
}

const AppContext& AppHandle::context() const { return shared_->context; }
const std::string& AppHandle::identifier() const { return shared_->context.identifier; }
const utils::Clock& AppHandle::clock() const { return *shared_->clock; }

Result<UserFolders> AppHandle::folders() const { return shared_->folders; }

Result<fs::path> AppHandle::app_data_dir() const {
  const UserFolders folders = TRY(shared_->folders);
  // The qualifier is needed because the member function of the same name hides the free one.
  fs::path dir = platform::app_data_dir(folders, identifier());
  // A relative folder would land wherever the process happens to run.
  if (!dir.is_absolute()) return fail("the application data folder {} is not an absolute path", dir.string());
  return dir;
}

utils::TaskGroup& AppHandle::tasks() const { return shared_->tasks; }

void AppHandle::shutdown() const { shared_->tasks.shutdown(); }

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::unique_lock lock(shared_->state_mu);
  // emplace leaves an existing entry alone and reports false, so objects already handed out stay
  // the managed ones.
  return shared_->state.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const {
  std::shared_lock lock(shared_->state_mu);
  auto it = shared_->state.find(type);
  // The returned pointer shares ownership, so the object stays usable after the lock is released.
  return it == shared_->state.end() ? nullptr : it->second;
}

std::uint64_t AppHandle::listen(std::shared_ptr<EventListener> listener) const {
  std::lock_guard lock(shared_->event_mu);
  const std::uint64_t id = shared_->next_listener++;
  shared_->listeners.emplace_back(id, std::move(listener));
  return id;
}

// Called from another thread, this waits for a delivery in progress. Called by a listener during a
// delivery, it takes effect from the next event, as the current one goes through a copy of the
// list.
void AppHandle::unlisten(std::uint64_t id) const {
  std::lock_guard lock(shared_->event_mu);
  std::erase_if(shared_->listeners, [&](const auto& entry) { return entry.first == id; });
}

Result<void> AppHandle::deliver(std::optional<std::string> window, std::string_view name, std::string payload) const {
  // Checked before a sequence number is taken, so a refused name leaves no gap in the numbering.
  TRY_VOID(validate_event_name(name));
  // Held through the whole delivery, so a slow listener delays emits from other threads. With
  // listeners A and B, if A emits event 2 while handling event 1, B receives 2 and then 1.
  std::lock_guard lock(shared_->event_mu);
  Event event{
      .sequence = shared_->next_sequence++,
      .window = std::move(window),
      .name = std::string(name),
      .payload = std::move(payload),
  };
  // A copy, so a listener may add or remove listeners while it runs.
  const auto listeners = shared_->listeners;
  for (const auto& [id, listener] : listeners) listener->on_event(event);
  return {};
}

Result<void> AppHandle::emit(std::string_view name, std::string payload) const {
  return deliver(std::nullopt, name, std::move(payload));
}

// The label is not checked against the window records. Listeners get the event whatever its window
// and can tell the target from the event's window field.
Result<void> AppHandle::emit_to(std::string_view window, std::string_view name, std::string payload) const {
  return deliver(std::string(window), name, std::move(payload));
}

Result<std::shared_ptr<KvStore>> AppHandle::store(const fs::path& path) const {
  fs::path full = path;
  // A bare settings.json goes to the app data folder, while sub/settings.json has a parent path
  // and is used as given.
  if (!path.has_parent_path() && !path.is_absolute()) full = TRY(app_data_dir()) / path;
  // Held while the file is opened, so two threads asking for the same path cannot open it twice. A
  // failed open is not recorded, and the next call tries again.
  std::lock_guard lock(shared_->store_mu);
  if (auto it = shared_->stores.find(full); it != shared_->stores.end()) return it->second;
  auto opened = TRY(KvStore::open(full, clock()));
  shared_->stores.emplace(full, opened);
  return opened;
}

Result<Keychain> AppHandle::keychain() const { return Keychain(TRY(app_data_dir()) / "keychain"); }

Result<void> AppHandle::create_window(std::string label) const {
  std::lock_guard lock(shared_->desktop_mu);
  // The check and the insertion share one lock, so of two threads creating the same label exactly
  // one succeeds.
  if (shared_->windows.contains(label)) return fail("a window with the label `{}` already exists", label);
  shared_->windows.emplace(std::move(label), false);
  return {};
}

void AppHandle::destroy_window(std::string_view label) const {
  std::lock_guard lock(shared_->desktop_mu);
  // Erases through the iterator because erasing by string_view key is not available before C++23.
  if (auto it = shared_->windows.find(label); it != shared_->windows.end()) shared_->windows.erase(it);
}

bool AppHandle::has_window(std::string_view label) const {
  std::lock_guard lock(shared_->desktop_mu);
  return shared_->windows.contains(label);
}

Result<bool> AppHandle::is_window_focused(std::string_view label) const {
  std::lock_guard lock(shared_->desktop_mu);
  auto it = shared_->windows.find(label);
  if (it == shared_->windows.end()) return fail("window not found: {}", label);
  return it->second;
}

// Keeps at most one window focused: giving the focus clears every record first, then sets this
// one. Taking it away touches only this window. An unknown label fails before anything changes.
Result<void> AppHandle::set_window_focused(std::string_view label, bool focused) const {
  std::lock_guard lock(shared_->desktop_mu);
  auto it = shared_->windows.find(label);
  if (it == shared_->windows.end()) return fail("window not found: {}", label);
  if (focused) {
    for (auto& [other, has_focus] : shared_->windows) has_focus = false;
  }
  it->second = focused;
  return {};
}

void AppHandle::notify(Notification notification) const {
  // Logged before the lock is taken, to keep logging out of the critical section, and before the
  // notification is moved away.
  logging::info(kTarget, "desktop notification: {}", notification.title);
  std::lock_guard lock(shared_->desktop_mu);
  shared_->notifications.push_back(std::move(notification));
}

std::vector<Notification> AppHandle::notifications() const {
  std::lock_guard lock(shared_->desktop_mu);
  return shared_->notifications;
}

void AppHandle::request_user_attention(std::string window, AttentionKind kind) const {
  logging::info(kTarget, "attention requested for window {} ({})", window,
                kind == AttentionKind::Critical ? "critical" : "informational");
  std::lock_guard lock(shared_->desktop_mu);
  shared_->attention.push_back(AttentionRequest{std::move(window), kind});
}

// Returns a copy, so the caller can go through it while other threads add requests.
std::vector<AttentionRequest> AppHandle::attention_requests() const {
  std::lock_guard lock(shared_->desktop_mu);
  return shared_->attention;
}

}  // namespace ravlin::platform
