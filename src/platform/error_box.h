#pragma once
// The error message box of a failed start: modal, on top, with an error icon
// and no owner window. It can be shown from any thread, also while the
// process is crashing.

#include <string_view>

#include "platform/result.h"

namespace tavrel::platform {

// Shows the box and returns once the user has closed it. Fails at once where
// no box can be shown (no display, for one).
Result<void> show_error_box(std::string_view caption, std::string_view text);

// True while some thread shows a box.
bool error_box_open();

}  // namespace tavrel::platform
