/*
 * Writes one tagged line to standard error in a single write that never waits, ignoring whether it
 * got through.
 */
#include "framework/message_output.h"

#include <string>

#include "platform/std_stream.h"

namespace tavrel {

void print_error_line(std::string_view line) {
    std::string text = "[tavrel] ";
    text += line;
    text += '\n';
    (void)platform::write_std_stream_now(platform::StdStream::error, text);
}

}  // namespace tavrel
