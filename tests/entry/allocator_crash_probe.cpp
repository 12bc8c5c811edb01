// tavrel-allocator-crash-probe
// Runs the program's real start, then crashes inside the C allocator: from
// that moment every allocation waits for ever, as it would behind an arena
// lock that the crashed thread holds. What the crash report writes before it
// allocates is all that can come out.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "main/desktop_main.h"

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

void enter() {
    if (g_broken.load()) wait_for_ever();
    if (g_crash_on_next.exchange(false)) {
        g_broken.store(true);
        ::raise(SIGSEGV);
        wait_for_ever();
    }
}

}  // namespace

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

int main() {
    tavrel::prepare_desktop_process();
    g_crash_on_next.store(true);
    void* p = std::malloc(64);
    std::free(p);
    std::fprintf(stderr, "probe: the allocator did not crash\n");
    return 99;
}
