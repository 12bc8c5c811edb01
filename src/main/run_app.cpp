#include "main/run_app.h"

#include <cstdio>

#include "platform/fail_fast.h"

namespace tavrel {

void run_app() {
    std::fputs("[tavrel] the desktop application is not part of this build yet\n", stderr);
    platform::exit_process(1);
}

}  // namespace tavrel
