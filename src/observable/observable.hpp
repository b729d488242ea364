#pragma once
// Live application state that the front end watches: a value behind a
// reader-writer lock plus an ordered list of subscribers that run on every
// write (send the value as an application event, write it to a JSON file,
// or anything else).
//
// An observable is built before it is shared: construct it from the loaded
// value, attach subscribers (emit_to, persist_to, subscribe), then hand it to
// the application's managed state (app.manage(std::make_shared<...>(...))).
// Once shared, the subscriber list never changes.
//
// Writes: write_sync() hands out a guard; when the guard goes, the value as
// it now is is copied, the lock is released, and then every subscriber runs
// in attach order with that copy. Notifications of one observable run in
// write order, one at a time (each write takes a ticket under the lock and
// waits for its turn), so the events and file writes of two writes never
// interleave. Every write_sync notifies, changed or not; update_if_changed
// notifies only when the value really changed, and returns once its
// subscribers ran.
//
// No lock is held while subscribers run: a subscriber (or an event listener
// it reaches) may read any observable, its own included. It must not write
// the observable that runs it (that write would wait for its own turn: it
// ends the process with a fatal error instead). No code holds two
// observables' locks at once; builds with lock checks (every build but a
// release) end the process with "two observable locks held by one thread"
// when a thread takes a second one.
//
// A failure that unwinds out of code holding the write lock poisons the
// observable; every later use of it ends the process with the fatal error
// "observable lock poisoned".

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "logging/log.hpp"
#include "observable/persistence.hpp"
#include "platform/app.hpp"
#include "utils/panic.hpp"
#include "wire/codec.hpp"

namespace ravlin::observable {

inline constexpr std::string_view kLogTarget = "ravlin::observable";

// Receives a read-only view of the value after every write.
template <typename T>
using Subscriber = std::function<void(const T&)>;

namespace detail {

[[noreturn]] inline void lock_poisoned() { ravlin::panic("observable lock poisoned"); }

// The observable locks this thread holds (0 or 1), and the observables whose
// subscribers it runs now.
struct ThreadLocks {
  int held = 0;
  std::vector<const void*> notifying;
};
inline ThreadLocks& thread_locks() {
  thread_local ThreadLocks locks;
  return locks;
}

// Called before a thread takes an observable lock, and after it let one go.
inline void before_lock([[maybe_unused]] const void* cell) {
#ifdef RAVLIN_LOCK_CHECKS
  if (thread_locks().held > 0) ravlin::panic("two observable locks held by one thread");
#endif
  ++thread_locks().held;
}
inline void after_unlock() { --thread_locks().held; }

template <typename T>
struct Cell {
  explicit Cell(T v) : value(std::move(v)) {}
  std::shared_mutex mu;
  T value;
  bool poisoned = false;  // guarded by mu

  // Notification turns: tickets are handed out under the write lock, in
  // write order; a notifier runs when its ticket is served.
  std::uint64_t next_ticket = 0;  // guarded by mu
  std::mutex turn_mu;
  std::condition_variable turn_cv;
  std::uint64_t serving = 0;  // guarded by turn_mu
};

// Refuses a write of an observable from one of its own subscribers.
inline void check_not_notifying(const void* cell) {
  const auto& notifying = thread_locks().notifying;
  if (std::find(notifying.begin(), notifying.end(), cell) != notifying.end()) {
    ravlin::panic("an observable was written from one of its own subscribers");
  }
}

}  // namespace detail

template <typename T>
class Observable;

// Exclusive access to the value, handed out by write_sync. Releasing it runs
// the subscribers and then releases the lock.
template <typename T>
class ObservableWriteGuard {
 public:
  ObservableWriteGuard(const ObservableWriteGuard&) = delete;
  ObservableWriteGuard& operator=(const ObservableWriteGuard&) = delete;

  ~ObservableWriteGuard() {
    if (std::uncaught_exceptions() > uncaught_) {
      // A failure unwinds through the write: the value is not trustworthy.
      cell_.poisoned = true;
      lock_.unlock();
      detail::after_unlock();
      return;
    }
    const std::uint64_t ticket = cell_.next_ticket++;
    T snapshot = cell_.value;
    lock_.unlock();
    detail::after_unlock();
    owner_.notify(ticket, snapshot);
  }

  T& operator*() { return cell_.value; }
  T* operator->() { return &cell_.value; }
  T& value() { return cell_.value; }

 private:
  friend class Observable<T>;
  explicit ObservableWriteGuard(const Observable<T>& owner)
      : owner_(owner), cell_(*owner.cell_), lock_(lock(cell_)), uncaught_(std::uncaught_exceptions()) {
    if (cell_.poisoned) {
      lock_.unlock();
      detail::after_unlock();
      detail::lock_poisoned();
    }
  }
  static std::unique_lock<std::shared_mutex> lock(detail::Cell<T>& cell) {
    detail::check_not_notifying(&cell);
    detail::before_lock(&cell);
    return std::unique_lock<std::shared_mutex>(cell.mu);
  }

  const Observable<T>& owner_;
  detail::Cell<T>& cell_;
  std::unique_lock<std::shared_mutex> lock_;
  int uncaught_;
};

// Shared read access; readers should copy what they need and let it go.
template <typename T>
class ObservableReadGuard {
 public:
  ObservableReadGuard(const ObservableReadGuard&) = delete;
  ObservableReadGuard& operator=(const ObservableReadGuard&) = delete;

  const T& operator*() const { return cell_.value; }
  const T* operator->() const { return &cell_.value; }
  const T& value() const { return cell_.value; }

 private:
  friend class Observable<T>;
  explicit ObservableReadGuard(detail::Cell<T>& cell) : cell_(cell), lock_(lock(cell)) {
    if (cell_.poisoned) {
      lock_.unlock();
      detail::after_unlock();
      detail::lock_poisoned();
    }
  }
  static std::shared_lock<std::shared_mutex> lock(detail::Cell<T>& cell) {
    detail::before_lock(&cell);
    return std::shared_lock<std::shared_mutex>(cell.mu);
  }

 public:
  ~ObservableReadGuard() {
    if (lock_.owns_lock()) {
      lock_.unlock();
      detail::after_unlock();
    }
  }

 private:
  detail::Cell<T>& cell_;
  std::shared_lock<std::shared_mutex> lock_;
};

template <typename T>
class Observable {
 public:
  using value_type = T;

  explicit Observable(T initial) : cell_(std::make_unique<detail::Cell<T>>(std::move(initial))) {}

  Observable(Observable&&) noexcept = default;
  Observable& operator=(Observable&&) noexcept = default;

  // Building (only before the observable is shared) ------------------------

  // Appends an event emitter: every write sends the event `event` to all
  // windows with the value's JSON text (fields in declared order) as payload.
  // A failure to send is logged; the writer is not told. The emitter holds
  // the application weakly (the application holds the observable); once the
  // application is gone nothing is sent.
  Observable emit_to(const platform::AppHandle& app, std::string event) && {
    return std::move(*this).subscribe([weak = app.weak(), event = std::move(event)](const T& value) {
      auto app = weak.lock();
      if (!app) return;
      if (auto sent = app->emit(event, wire::to_text(value)); !sent) {
        logging::error(kLogTarget, "observable: failed to emit {}: {}", event, sent.error());
      }
    });
  }

  // Appends a persister: every write hands the value, as a generic JSON
  // value, to the back-end's flush. A failure is logged; the new value stays
  // in memory and the writer is not told.
  Observable persist_to(std::shared_ptr<persistence::Persistence> backend) && {
    return std::move(*this).subscribe([backend = std::move(backend)](const T& value) {
      if (auto flushed = backend->flush(wire::to_value(value)); !flushed) {
        logging::error(kLogTarget, "observable: failed to flush persistence: {}", flushed.error());
      }
    });
  }

  Observable subscribe(Subscriber<T> subscriber) && {
    subscribers_.push_back(std::make_shared<const Subscriber<T>>(std::move(subscriber)));
    return std::move(*this);
  }

  // Using ------------------------------------------------------------------

  // Takes the write lock (waiting for it). Every write through the guard
  // notifies when the guard goes, whether or not the value changed.
  [[nodiscard]] ObservableWriteGuard<T> write_sync() const { return ObservableWriteGuard<T>(*this); }

  // Applies `change` (a callable editing a T in place) under the write lock;
  // when the value then differs from before, runs the subscribers (after
  // the lock is released, in write order). Answers whether it changed.
  template <typename F>
  bool update_if_changed(F&& change) const {
    std::uint64_t ticket = 0;
    std::optional<T> snapshot;
    {
      std::unique_lock lock = ObservableWriteGuard<T>::lock(*cell_);
      if (cell_->poisoned) {
        lock.unlock();
        detail::after_unlock();
        detail::lock_poisoned();
      }
      const T before = cell_->value;
      try {
        std::forward<F>(change)(cell_->value);
      } catch (...) {
        cell_->poisoned = true;
        lock.unlock();
        detail::after_unlock();
        throw;
      }
      if (cell_->value != before) {
        ticket = cell_->next_ticket++;
        snapshot.emplace(cell_->value);
      }
      lock.unlock();
      detail::after_unlock();
    }
    if (!snapshot) return false;
    notify(ticket, *snapshot);
    return true;
  }

  // Shared read access.
  [[nodiscard]] ObservableReadGuard<T> read_sync() const { return ObservableReadGuard<T>(*cell_); }

  // A copy of the value, taken under the read lock.
  T get() const { return *read_sync(); }

  std::size_t subscriber_count() const { return subscribers_.size(); }

 private:
  friend class ObservableWriteGuard<T>;

  // Runs the subscribers with a write's value once the writes before it were
  // announced; the next write's turn comes after.
  void notify(std::uint64_t ticket, const T& value) const {
    {
      std::unique_lock turn(cell_->turn_mu);
      cell_->turn_cv.wait(turn, [&] { return cell_->serving == ticket; });
    }
    auto& notifying = detail::thread_locks().notifying;
    notifying.push_back(cell_.get());
    std::string failure;
    try {
      for (const auto& subscriber : subscribers_) (*subscriber)(value);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    notifying.pop_back();
    if (!failure.empty()) ravlin::panic("observable subscriber failed: " + failure);
    {
      std::lock_guard turn(cell_->turn_mu);
      ++cell_->serving;
    }
    cell_->turn_cv.notify_all();
  }

  std::vector<std::shared_ptr<const Subscriber<T>>> subscribers_;
  std::unique_ptr<detail::Cell<T>> cell_;
};

// The application's managed observable of T, or null when none is registered.
template <typename T>
std::shared_ptr<Observable<T>> managed(const platform::AppHandle& app) {
  return app.try_state<Observable<T>>();
}

}  // namespace ravlin::observable
