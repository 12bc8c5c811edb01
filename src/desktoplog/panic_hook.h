#pragma once
// Panics: an explicit panic(), an uncaught exception or std::terminate, and a
// fatal signal, on any thread. Each runs the installed panic hook once and
// then ends the process at once, without unwinding.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tavrel {

struct PanicInfo {
    std::optional<std::string> message;  // the payload when it is text
    std::optional<std::string> file;     // the source location, when known
    std::uint32_t line = 0;
    // Set on the fatal-signal path, which writes the line on standard error
    // and the log's failure line itself before anything can allocate; the
    // hooks then leave them out.
    bool lines_written = false;
    // Set when the report runs on another thread than the one the panic
    // struck (a fatal signal's report does): that thread's name, and the
    // reports it had under way, which can never finish now.
    std::optional<std::string> struck_thread;
    int reports_on_struck_thread = 0;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// The hook installed now: until another is set, the default one, which
// writes the panic to standard error.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// Routes uncaught exceptions, std::terminate and fatal signals into panics.
void install_panic_sources();

// Runs the hook, then fails fast.
[[noreturn]] void raise_panic(const PanicInfo& info) noexcept;

// "FILE:LINE", or "an unknown place".
std::string panic_place(const PanicInfo& info);

}  // namespace tavrel
