/*
 * Settles a collection whose time passed: an ended child is marked, a running one killed.
 */
#include "platform/child_output.h"

namespace tavrel::platform {

void end_cut_short(ChildProcess& child, ChildOutput& output) {
    auto ended = child.try_wait();
    // A failed poll counts as still running.
    if (ended.ok() && ended.value().has_value()) {
        output.output_held = true;
    } else {
        (void)child.kill();
    }
}

}  // namespace tavrel::platform
