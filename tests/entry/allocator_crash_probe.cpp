// tavrel-allocator-crash-probe [unnamed]
// Runs the program's real start, then crashes inside the C allocator, on the
// main thread or on a thread that was never named: from that moment every
// allocation waits for ever, as it would behind an arena lock that the
// crashed thread holds. What the crash report writes before it allocates is
// all that can come out.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "main/desktop_main.h"
#include "support/sanitizer.h"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}

namespace {

std::atomic<bool> g_crash_on_next{false};
std::atomic<bool> g_broken{false};

[[noreturn]] void wait_for_ever() {
    for (;;) ::pause();
}

[[maybe_unused]] void enter() {
    if (g_broken.load()) wait_for_ever();
    if (g_crash_on_next.exchange(false)) {
        g_broken.store(true);
        ::raise(SIGSEGV);
        wait_for_ever();
    }
}

void allocate_and_crash() {
    g_crash_on_next.store(true);
    void* p = std::malloc(64);
    std::free(p);
}

}  // namespace

// A sanitizer's runtime replaces the allocator itself; the test skips there.
#ifndef TAVREL_TEST_SANITIZED
extern "C" {
void* malloc(std::size_t n) {
    enter();
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    enter();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
    enter();
    return __libc_realloc(p, n);
}
void free(void* p) {
    if (g_broken.load()) wait_for_ever();
    __libc_free(p);
}
}
#endif

int main(int argc, char** argv) {
    tavrel::prepare_desktop_process();
    if (argc > 1 && std::string_view(argv[1]) == "unnamed") {
        std::thread(allocate_and_crash).join();
    } else {
        allocate_and_crash();
    }
    std::fprintf(stderr, "probe: the allocator did not crash\n");
    return 99;
}
