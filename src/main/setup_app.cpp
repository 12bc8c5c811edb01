#include "main/setup_app.h"

#include <cstdio>
#include <cstdlib>

namespace tavrel {

// Stands in until the App Host start and the main window are built here.
void setup_app(App&) {
    std::fputs("[tavrel] setup_app is not built yet; the application cannot start\n", stderr);
    std::exit(1);
}

}  // namespace tavrel
