#pragma once
// Relays the App Host's output, line by line, to the shell's own stream of
// the same kind and to the desktop log.

#include <string>
#include <string_view>

#include "desktoplog/log.h"
#include "platform/process.h"

namespace tavrel {

enum class HostStream { standard_output, standard_error };

inline constexpr std::size_t kHostReadBufferSize = 8192;

// The text of one line as the App Host printed it: invalid UTF-8 replaced,
// every CR and LF at the end removed (those inside the line stay).
std::string host_line_text(std::string_view line_bytes);

// Body of one relay thread: reads until the pipe ends or fails, then closes it.
void pump_host_output(platform::PipeReader pipe, HostStream stream, std::string tag, LogHandle log);

}  // namespace tavrel
