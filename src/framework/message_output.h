#pragma once
// What the shell and its toolkit print on standard error. A stream whose
// reader has stalled must never hold the program up: what it cannot take at
// once is dropped.

#include <string_view>

namespace tavrel {

// Sends the toolkit's messages the same way. The window back end calls it
// before the toolkit is first used: it prints while its application object
// is built.
void install_message_output();

// "[tavrel] ", the line and a line feed on standard error, without waiting.
void print_error_line(std::string_view line);

}  // namespace tavrel
