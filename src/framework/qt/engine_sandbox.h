#pragma once
// Whether the web engine runs without its sandbox, decided as the engine
// decides it, so that a check made before the engine starts agrees with it.

#include "platform/env.h"

namespace tavrel {

// Off when QTWEBENGINE_DISABLE_SANDBOX is set to anything (empty and "0"
// included), or when the engine's extra flags hold "--no-sandbox" between
// blanks.
bool engine_sandbox_off(const platform::EnvValue& disable_sandbox, const platform::EnvValue& chromium_flags);

}  // namespace tavrel
