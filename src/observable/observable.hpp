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
// Writes: write_sync() hands out a guard; when the guard goes, every
// subscriber runs in attach order with the value as it now is, still under
// the write lock, so the events and file writes of two writes never
// interleave and no reader sees a value before it was announced. Every
// write_sync notifies, changed or not; update_if_changed notifies only when
// the value really changed.
//
// The lock is not re-entrant: a subscriber must never read or write the
// observable that runs it, and no code holds two observables' locks at once.
//
// A failure that unwinds out of code holding the write lock poisons the
// observable; every later use of it ends the process with the fatal error
// "observable lock poisoned".

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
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

template <typename T>
struct Cell {
  explicit Cell(T v) : value(std::move(v)) {}
  std::shared_mutex mu;
  T value;
  bool poisoned = false;  // guarded by mu
};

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
    const bool unwinding = std::uncaught_exceptions() > uncaught_;
    std::string failure;
    try {
      owner_.notify_locked();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    if (unwinding || !failure.empty()) cell_.poisoned = true;
    lock_.unlock();
    if (!failure.empty() && !unwinding) ravlin::panic("observable subscriber failed: " + failure);
  }

  T& operator*() { return cell_.value; }
  T* operator->() { return &cell_.value; }
  T& value() { return cell_.value; }

 private:
  friend class Observable<T>;
  explicit ObservableWriteGuard(const Observable<T>& owner)
      : owner_(owner), cell_(*owner.cell_), lock_(cell_.mu), uncaught_(std::uncaught_exceptions()) {
    if (cell_.poisoned) {
      lock_.unlock();
      detail::lock_poisoned();
    }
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
  explicit ObservableReadGuard(detail::Cell<T>& cell) : cell_(cell), lock_(cell.mu) {
    if (cell_.poisoned) {
      lock_.unlock();
      detail::lock_poisoned();
    }
  }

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
  // when the value then differs from before, runs the subscribers under the
  // same hold. Answers whether it changed.
  template <typename F>
  bool update_if_changed(F&& change) const {
    std::unique_lock lock(cell_->mu);
    if (cell_->poisoned) {
      lock.unlock();
      detail::lock_poisoned();
    }
    const T before = cell_->value;
    try {
      std::forward<F>(change)(cell_->value);
    } catch (...) {
      cell_->poisoned = true;
      throw;
    }
    if (cell_->value == before) return false;
    std::string failure;
    try {
      notify_locked();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    if (!failure.empty()) {
      cell_->poisoned = true;
      lock.unlock();
      ravlin::panic("observable subscriber failed: " + failure);
    }
    return true;
  }

  // Shared read access.
  [[nodiscard]] ObservableReadGuard<T> read_sync() const { return ObservableReadGuard<T>(*cell_); }

  // A copy of the value, taken under the read lock.
  T get() const { return *read_sync(); }

  std::size_t subscriber_count() const { return subscribers_.size(); }

 private:
  friend class ObservableWriteGuard<T>;

  void notify_locked() const {
    for (const auto& subscriber : subscribers_) (*subscriber)(cell_->value);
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
