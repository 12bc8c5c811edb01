#include "main/self_test.h"

#include <cstdio>

namespace tavrel {

int run_self_test(const std::string& report_path) {
    std::fputs("[tavrel] the self-test is not part of this build yet\n", stderr);
    return 1;
}

}  // namespace tavrel
