/*
 * Hands gathered text over in two steps: the buffer is swapped into a local string under the lock,
 * and the event goes out after the lock is gone.
 */
#include "types/delta_batcher.hpp"

#include "types/emit.hpp"

namespace ravlin::types {

// app_ is declared before last_flush_, so it is already initialised when its clock is read here.
DeltaBatcher::DeltaBatcher(platform::AppHandle app, utils::RunStart run, std::uint64_t iteration)
    : app_(std::move(app)), run_(run), iteration_(iteration), last_flush_(app_.clock().steady_now()) {}

void DeltaBatcher::push(std::string_view text) {
  received_.store(true);
  std::string batch;
  {
    std::lock_guard lock(mu_);
    buffer_.append(text);
    const auto now = app_.clock().steady_now();
    // Pushes 50 and 110 ms after the last batch only append; one at 130 ms sends all three pieces
    // together.
    if (buffer_.empty() || now - last_flush_ < kInterval) return;
    batch.swap(buffer_);
    last_flush_ = now;
  }
  send(std::move(batch));
}

void DeltaBatcher::flush() {
  std::string batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(buffer_);
  }
  if (!batch.empty()) send(std::move(batch));
}

void DeltaBatcher::reset() {
  {
    std::lock_guard lock(mu_);
    buffer_.clear();
    last_flush_ = app_.clock().steady_now();
  }
  emit_evolve_event(app_, evolve_event::stream_reset(run_, iteration_));
  emit_evolve_event(app_, evolve_event::stream_delta(run_, iteration_, "→ Response interrupted; retrying...\n"));
}

void DeltaBatcher::send(std::string text) const {
  emit_evolve_event(app_, evolve_event::stream_delta(run_, iteration_, text));
}

}  // namespace ravlin::types
