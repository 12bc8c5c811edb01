#pragma once
// The children of the calling process, read from /proc with system calls
// only (no allocation): the crash path and the keeper program use it where
// nothing else may run.

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrel::platform {

struct ProcStat {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
    char state = 0;
    long threads = 0;
};

inline bool read_proc_stat(pid_t pid, ProcStat& out) noexcept {
    char path[64] = "/proc/";
    char digits[16];
    int n = 0;
    for (pid_t v = pid; v > 0 && n < 15; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    int p = 6;
    while (n > 0) path[p++] = digits[--n];
    std::memcpy(path + p, "/stat", 6);

    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[512];
    ssize_t len;
    do {
        len = ::read(fd, buf, sizeof buf - 1);
    } while (len < 0 && errno == EINTR);
    ::close(fd);
    if (len <= 0) return false;
    buf[len] = '\0';
    // The command name in parentheses may hold blanks and ')': the fields
    // start after the last ')'.
    char* close_paren = nullptr;
    for (char* c = buf; *c; ++c)
        if (*c == ')') close_paren = c;
    if (close_paren == nullptr || close_paren[1] != ' ') return false;
    const char* c = close_paren + 2;
    out.pid = pid;
    out.state = *c++;
    auto field = [&c]() -> long long {
        while (*c == ' ') ++c;
        bool negative = false;
        if (*c == '-') {
            negative = true;
            ++c;
        }
        long long v = 0;
        while (*c >= '0' && *c <= '9') v = v * 10 + (*c++ - '0');
        return negative ? -v : v;
    };
    out.ppid = static_cast<pid_t>(field());
    out.pgrp = static_cast<pid_t>(field());
    // From the session (field 6) to the priority (field 19), then the threads.
    for (int skipped = 6; skipped <= 19; ++skipped) field();
    out.threads = static_cast<long>(field());
    return true;
}

// Calls f for every process whose parent is this process, from a scan of
// /proc by raw getdents64.
template <class F>
void for_each_child(F&& f) noexcept {
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    const pid_t self = ::getpid();
    alignas(8) char buf[4096];
    for (;;) {
        const long len = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (len <= 0) break;
        for (long off = 0; off < len;) {
            struct Entry {
                ino64_t ino;
                off64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const auto* e = reinterpret_cast<const Entry*>(buf + off);
            off += e->reclen;
            pid_t pid = 0;
            const char* c = e->name;
            if (*c < '1' || *c > '9') continue;
            for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
            if (*c != '\0') continue;
            ProcStat st;
            if (read_proc_stat(pid, st) && st.ppid == self) f(st);
        }
    }
    ::close(dir);
}

}  // namespace tavrel::platform
