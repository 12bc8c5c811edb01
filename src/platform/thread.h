#pragma once
// Threads of the program: a per-thread name of our own (the main thread is
// "main", started threads are "unnamed" unless named), and threads with a
// chosen stack size.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tavrel::platform {

// Marks the calling thread as the program's main thread.
void mark_main_thread();
void set_thread_name(std::string name);
// "main" for the main thread, the given name, else "unnamed".
std::string current_thread_name();
// The same, without allocating: valid until the thread is renamed or ends.
// For the fatal-signal path.
std::string_view current_thread_name_view() noexcept;

// Runs `body` on a new thread with the given stack size and waits for it.
// The error is the system's message when the thread cannot be created.
Result<void> run_on_thread_and_join(std::size_t stack_size, std::function<void()> body);

// Starts a detached thread with the default stack size.
Result<void> start_detached_thread(std::function<void()> body);

}  // namespace tavrel::platform
