#pragma once
// One thread of another process held still while its other threads run: a
// busy event loop or a slow relay, made on purpose from outside the program.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tavrel::test {

class HeldThread {
public:
    // Seizes the thread and stops it; held() tells whether it stopped.
    HeldThread(std::int64_t pid, std::int64_t tid);
    ~HeldThread() { release(); }
    HeldThread(const HeldThread&) = delete;
    HeldThread& operator=(const HeldThread&) = delete;

    bool held() const { return held_; }
    // Lets the thread run again (nothing when the process has ended).
    void release();

private:
    std::int64_t pid_;
    std::int64_t tid_;
    bool seized_ = false;
    bool held_ = false;
};

// The thread of `pid` that is blocked reading descriptor `fd`, if any.
std::optional<std::int64_t> thread_reading(std::int64_t pid, int fd);

// The descriptor of `pid` that is the same pipe as descriptor `other_fd` of
// `other_pid` (a pipe's two ends), if any.
std::optional<int> descriptor_on_same_pipe(std::int64_t pid, std::int64_t other_pid, int other_fd);

}  // namespace tavrel::test
