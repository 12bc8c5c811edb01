#pragma once
// The back end's own plug-ins, which the shell and notification plug-ins of
// the framework stand for.

#include <memory>

#include "framework/plugins.h"

namespace tavrel {

std::unique_ptr<Plugin> make_qt_shell_plugin();
std::unique_ptr<Plugin> make_qt_notification_plugin();

}  // namespace tavrel
