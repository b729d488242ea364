#pragma once
// PLATFORM LAYER: the application handle, standing in for the desktop shell's.
//
// One AppHandle per application (copies share it). It offers what the back
// end asks of the shell:
//   - the generated context (identifier, product name, version);
//   - managed state: one shared object per type, registered once (manage) and
//     looked up by type (try_state);
//   - events to every window (emit) or to one window (emit_to), delivered in
//     emission order to the registered listeners (listen);
//   - the user's folders and the shell's app data folder;
//   - the key-value store files (store) and the Keychain stand-in (keychain);
//   - windows as records (label and keyboard focus), looked up by label;
//   - desktop notifications and window attention requests, recorded and
//     logged (there is no desktop to show them on);
//   - the application's task group: every background thread of the program
//     runs as one of its tasks and is joined at shutdown.
// It is safe to use from any thread.
//
// The application ends when the last handle goes (or at shutdown()): its
// tasks are asked to stop and joined before anything else of it is
// destroyed. Whatever the application owns (managed state, listeners,
// tasks) refers back to it through a WeakAppHandle.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/context.hpp"
#include "platform/events.hpp"
#include "platform/folders.hpp"
#include "platform/kv_store.hpp"
#include "platform/secret_files.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/task_group.hpp"

namespace ravlin::platform {

struct Notification {
  std::string title;
  std::string body;
  bool operator==(const Notification&) const = default;
};

enum class AttentionKind { Critical, Informational };

struct AttentionRequest {
  std::string window;
  AttentionKind kind = AttentionKind::Informational;
  bool operator==(const AttentionRequest&) const = default;
};

struct AppOptions {
  AppContext context = generate_context();
  // The user's folders; nothing reads them from the environment. Tests always
  // give them (or the error of finding them), so no test touches the real
  // home folder.
  std::optional<Result<UserFolders>> folders;
  const utils::Clock* clock = &utils::real_clock();
};

namespace detail {
struct AppShared;
}

class WeakAppHandle;

class AppHandle {
 public:
  static AppHandle create(AppOptions options = {});

  const AppContext& context() const;
  const std::string& identifier() const;
  const utils::Clock& clock() const;

  // Folders ---------------------------------------------------------------
  // The user's folders, or the error of finding them.
  Result<UserFolders> folders() const;
  // The shell's data folder for the application identifier (not created).
  // Fails when the user's folders are unknown or relative.
  Result<std::filesystem::path> app_data_dir() const;

  // Managed state ---------------------------------------------------------
  // Registers the one object of type T; false (and nothing changes) when T
  // is already managed.
  template <typename T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  // The managed object of type T, or null when none is registered.
  template <typename T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }
  // The managed object of type T, registered first (made from `args`) when
  // there is none: what a module keeps per application.
  template <typename T, typename... Args>
  std::shared_ptr<T> state_or_emplace(Args&&... args) const {
    if (auto existing = try_state<T>()) return existing;
    manage(std::make_shared<T>(std::forward<Args>(args)...));
    return try_state<T>();
  }

  // Events ----------------------------------------------------------------
  // Listeners receive every later event; the id serves to remove one.
  std::uint64_t listen(std::shared_ptr<EventListener> listener) const;
  void unlisten(std::uint64_t id) const;
  // Sends the event (payload: JSON text) to every window. Fails only for an
  // invalid event name; then no listener sees it.
  Result<void> emit(std::string_view name, std::string payload) const;
  // Sends the event to the window with this label only.
  Result<void> emit_to(std::string_view window, std::string_view name, std::string payload) const;

  // Stores ----------------------------------------------------------------
  // The key-value store of a file; a bare file name is placed in the app data
  // folder. Every call for one file gives the same store.
  Result<std::shared_ptr<KvStore>> store(const std::filesystem::path& path) const;
  // The Keychain stand-in, in the folder "keychain" of the app data folder.
  Result<Keychain> keychain() const;

  // Windows ---------------------------------------------------------------
  // Records a window with this label (without the focus); fails when a
  // window with the label exists.
  Result<void> create_window(std::string label) const;
  // Removes the window; nothing happens when there is none.
  void destroy_window(std::string_view label) const;
  bool has_window(std::string_view label) const;
  // Whether the window has the keyboard focus; fails when there is no such
  // window (it may have gone since it was looked up).
  Result<bool> is_window_focused(std::string_view label) const;
  // Gives the window the focus (taking it from every other window) or takes
  // it away; fails when there is no such window.
  Result<void> set_window_focused(std::string_view label, bool focused) const;

  // Desktop notifications and attention -----------------------------------
  void notify(Notification notification) const;
  std::vector<Notification> notifications() const;
  void request_user_attention(std::string window, AttentionKind kind) const;
  std::vector<AttentionRequest> attention_requests() const;

  // Tasks --------------------------------------------------------------------
  // The application's task group (utils/task_group.hpp).
  utils::TaskGroup& tasks() const;
  // Asks every task to stop and joins them; later tasks are refused. The
  // application's owner calls it when it is done (the last handle going does
  // the same); tests call it before their temporary folders go.
  void shutdown() const;

  // Two handles of one application compare equal.
  bool operator==(const AppHandle& other) const { return shared_ == other.shared_; }

  // A handle that does not keep the application alive. Whatever the
  // application owns (managed state, listeners, their closures) holds the
  // application through one, or the application would never be freed.
  WeakAppHandle weak() const;

 private:
  friend class WeakAppHandle;
  explicit AppHandle(std::shared_ptr<detail::AppShared> shared) : shared_(std::move(shared)) {}
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  Result<void> deliver(std::optional<std::string> window, std::string_view name, std::string payload) const;

  std::shared_ptr<detail::AppShared> shared_;
};

class WeakAppHandle {
 public:
  WeakAppHandle() = default;
  // The application while it lives; nothing once the last handle is gone.
  std::optional<AppHandle> lock() const {
    if (auto shared = shared_.lock()) return AppHandle(std::move(shared));
    return std::nullopt;
  }

 private:
  friend class AppHandle;
  explicit WeakAppHandle(std::weak_ptr<detail::AppShared> shared) : shared_(std::move(shared)) {}
  std::weak_ptr<detail::AppShared> shared_;
};

inline WeakAppHandle AppHandle::weak() const { return WeakAppHandle(shared_); }

}  // namespace ravlin::platform
