#pragma once
// Whether a graphical session can be reached, asked before the window back
// end is loaded: its toolkit (Qt) ends the process when it cannot open its
// display.

#include "platform/result.h"

namespace tavrel {

Result<void> probe_display();

}  // namespace tavrel
