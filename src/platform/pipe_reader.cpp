/*
 * Reads a pipe to its end in 4 KiB chunks, retrying interrupted reads; an error ends it with what
 * came before.
 */
#include "platform/process.h"

namespace tavrel::platform {

std::string PipeReader::read_to_end() {
    std::string all;
    char buffer[4096];
    for (;;) {
        const ReadOutcome got = read(buffer);
        if (got.interrupted) continue;
        if (got.error != 0 || got.bytes == 0) return all;
        all.append(buffer, got.bytes);
    }
}

}  // namespace tavrel::platform
