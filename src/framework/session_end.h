#pragma once
// The session's end signals (SIGTERM, SIGINT, SIGHUP on POSIX), watched on a
// thread of their own from the start of the build: the event-loop thread can
// be held for long while the application starts.

#include <functional>

namespace tavrel {

// Starts the watch once per process. Until a handler is set, each signal
// ends the process at once with exit code 0: nothing is shown yet, and the
// job ends whatever was started.
void watch_session_end();

// The handler for every later signal, run on the watch's thread with how
// many signals arrived since its last call; the last one set wins.
void on_session_end(std::function<void(int count)> handler);

}  // namespace tavrel
