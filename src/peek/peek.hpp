#pragma once
// The floating windows of the desktop application: the preview indicator (a
// 300 x 80 strip with the pending change's summary) and the evolve mascot
// (180 x 180, only when the experimental mascot preference was on at
// start-up), both kept in the lower right corner of the rightmost monitor;
// the indicator's last state; and bringing the main window to the front.
//
// Every operation that places a window fails with "No monitors found" when
// the shell lists none; show, hide and update succeed without effect while
// their window does not exist. Log lines use the target "peek".

#include <cstdint>

#include "platform/app.hpp"
#include "platform/windows.hpp"
#include "shared_types/preview_indicator.hpp"
#include "utils/error.hpp"

namespace ravlin::peek {

inline constexpr std::string_view kPreviewIndicatorLabel = "preview-indicator";
inline constexpr std::string_view kEvolveMascotLabel = "evolve-mascot";
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kPeekIconLabel = "peek-icon";
inline constexpr std::string_view kPreviewIndicatorEvent = "preview-indicator:update";
inline constexpr std::string_view kPeekStateEvent = "peek:state";

// The chosen monitor: position and size in physical pixels, scale factor.
using MonitorFrame = platform::Monitor;

struct CornerPosition {
  double left = 0;  // logical
  double top = 0;
  std::int64_t physical_x = 0;
  std::int64_t physical_y = 0;
};

// The monitor with the largest right edge (the first listed on a tie).
Result<MonitorFrame> get_rightmost_monitor(const platform::AppHandle& app);

// Where a window of this logical size sits, one margin inside the monitor's
// lower right corner; physical = logical * scale, truncated.
CornerPosition corner_position(const MonitorFrame& monitor, double width, double height, double margin);

Result<void> create_preview_indicator_window(const platform::AppHandle& app);
Result<void> create_evolve_mascot_window(const platform::AppHandle& app);

Result<void> show_preview_indicator(const platform::AppHandle& app);
Result<void> hide_preview_indicator(const platform::AppHandle& app);
// Stores the state (also while the window is missing), sends it to the
// indicator and shows or hides the indicator by its `visible`.
Result<void> update_preview_indicator(const platform::AppHandle& app, const shared_types::PreviewIndicatorState& state);
shared_types::PreviewIndicatorState get_preview_indicator_state(const platform::AppHandle& app);

Result<void> show_evolve_mascot(const platform::AppHandle& app);
Result<void> hide_evolve_mascot(const platform::AppHandle& app);

// Shows and focuses "main", hides "peek-icon" when present and sends
// "peek:state" "expanded"; fails "Main window not found" without "main".
Result<void> show_main_window(const platform::AppHandle& app);

}  // namespace ravlin::peek
