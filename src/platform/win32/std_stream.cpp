#include "platform/std_stream.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/win32/std_stream_drain.h"

namespace tavrel::platform {

namespace {

bool write_all(HANDLE handle, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
        if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return false;
        bytes.remove_prefix(written);
    }
    return true;
}

HANDLE std_handle(StdStream stream) {
    return GetStdHandle(stream == StdStream::error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
}

}  // namespace

bool write_std_stream(StdStream stream, std::string_view bytes) {
    // A GUI-subsystem program usually has no standard handles at all.
    HANDLE handle = std_handle(stream);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
    return write_all(handle, bytes);
}

namespace {

// Echo to a pipe goes through a bounded queue that a writer thread of the
// stream's own drains with ordinary blocking writes. A pipe's free room
// cannot be asked reliably (its write quota reads 0 while the reader waits
// in ReadFile), and an anonymous pipe has no non-blocking write, so the
// caller never writes itself: it only queues what fits.
constexpr std::size_t kPiece = 4096;
constexpr std::size_t kQueueLimit = 64 * 1024;
// What is still queued when the program ends gets this long to reach a
// reader that keeps up; a stalled one loses it.
constexpr ULONGLONG kDrainAtEndMs = 2000;

// The queue is a ring of fixed size, and it and its writer thread are made
// before the program needs them (prepare_std_streams): a write on the crash
// path then only copies bytes, and the end of the process only waits for an
// event, without a lock that the crashed thread may hold.
//
// The ring keeps each queued piece with its length, and the writer writes
// whole pieces only, at most kPiece bytes at a time: a write that the
// reader never takes (the program ends while it waits) then loses whole
// pieces, never the end of a line whose start went out, and a short write
// fits a pipe that still has some room when one big one would wait whole.
class PipeEcho {
public:
    // Once per stream; false when the stream is no pipe or its writer cannot be had.
    bool start(HANDLE pipe) {
        ring_ = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), 0, kQueueLimit));
        idle_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
        if (ring_ == nullptr || idle_ == nullptr) return false;
        pipe_ = pipe;
        HANDLE thread = CreateThread(nullptr, 64 * 1024, &PipeEcho::writer, this, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                     nullptr);
        if (thread == nullptr) return false;
        CloseHandle(thread);
        running_.store(true);
        return true;
    }

    bool serves(HANDLE pipe) const { return running_.load() && pipe_ == pipe; }

    // Queues whole pieces while they fit; false when something was left out.
    bool queue(std::string_view bytes) {
        AcquireSRWLockExclusive(&lock_);
        bool all = !broken_;
        while (all && !bytes.empty()) {
            const std::size_t piece = std::min(bytes.size(), kPiece);
            if (size_ + kHeader + piece > kQueueLimit) {
                all = false;
                break;
            }
            const unsigned char header[kHeader] = {static_cast<unsigned char>(piece >> 8),
                                                   static_cast<unsigned char>(piece & 0xFF)};
            put(header, kHeader);
            put(reinterpret_cast<const unsigned char*>(bytes.data()), piece);
            bytes.remove_prefix(piece);
            ResetEvent(idle_);
        }
        WakeConditionVariable(&queued_);
        ReleaseSRWLockExclusive(&lock_);
        return all;
    }

    // Waits until everything queued is written, the reader has gone, or
    // `deadline` (GetTickCount64) passes.
    void wait_drained(ULONGLONG deadline) const noexcept {
        if (!running_.load()) return;
        const ULONGLONG now = GetTickCount64();
        WaitForSingleObject(idle_, now >= deadline ? 0 : static_cast<DWORD>(deadline - now));
    }

private:
    static constexpr std::size_t kHeader = 2;

    static DWORD WINAPI writer(void* self) {
        static_cast<PipeEcho*>(self)->drain();
        return 0;
    }

    // Appends at the end of the queued bytes, past the ring's end to its start.
    void put(const unsigned char* from, std::size_t length) {
        const std::size_t tail = (head_ + size_) % kQueueLimit;
        const std::size_t first = std::min(length, kQueueLimit - tail);
        std::memcpy(ring_ + tail, from, first);
        std::memcpy(ring_, from + first, length - first);
        size_ += length;
    }

    // Takes `length` bytes from the start of the queued bytes.
    void take(unsigned char* to, std::size_t length) {
        const std::size_t first = std::min(length, kQueueLimit - head_);
        std::memcpy(to, ring_ + head_, first);
        std::memcpy(to + first, ring_, length - first);
        head_ = (head_ + length) % kQueueLimit;
        size_ -= length;
    }

    std::size_t next_piece() const {
        return (std::size_t{ring_[head_]} << 8) | ring_[(head_ + 1) % kQueueLimit];
    }

    void drain() {
        unsigned char out[kPiece];
        AcquireSRWLockExclusive(&lock_);
        for (;;) {
            while (size_ == 0) SleepConditionVariableSRW(&queued_, &lock_, INFINITE, 0);
            // As many whole pieces as fit one write.
            std::size_t length = 0;
            while (size_ > 0 && length + next_piece() <= kPiece) {
                const std::size_t piece = next_piece();
                unsigned char header[kHeader];
                take(header, kHeader);
                take(out + length, piece);
                length += piece;
            }
            ReleaseSRWLockExclusive(&lock_);
            const bool written = write_all(pipe_, std::string_view(reinterpret_cast<const char*>(out), length));
            AcquireSRWLockExclusive(&lock_);
            if (!written) {
                // The reader has gone: nothing queued later can reach it.
                broken_ = true;
                head_ = 0;
                size_ = 0;
            }
            // Idle only once the pieces taken are written, too.
            if (size_ == 0) SetEvent(idle_);
        }
    }

    HANDLE pipe_ = nullptr;
    unsigned char* ring_ = nullptr;
    std::size_t head_ = 0;  // the first queued byte
    std::size_t size_ = 0;  // queued bytes, lengths included
    bool broken_ = false;
    SRWLOCK lock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE queued_ = CONDITION_VARIABLE_INIT;
    HANDLE idle_ = nullptr;  // set while nothing is queued or being written
    std::atomic<bool> running_{false};
};

// Never destroyed: the writer threads may still be blocked in a write while
// the program ends.
PipeEcho g_echoes[2];
INIT_ONCE g_started[2] = {INIT_ONCE_STATIC_INIT, INIT_ONCE_STATIC_INIT};

BOOL CALLBACK start_echo(PINIT_ONCE, PVOID which, PVOID*) {
    const auto stream = static_cast<StdStream>(reinterpret_cast<std::uintptr_t>(which));
    HANDLE handle = std_handle(stream);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_PIPE)
        (void)g_echoes[stream == StdStream::error ? 1 : 0].start(handle);
    return TRUE;
}

// A program that ends by returning from main drains here; its own ends
// (exit_process, fail_fast) drain before they end the process.
struct DrainAtExit {
    ~DrainAtExit() { win32::drain_std_stream_echo(); }
};

PipeEcho& echo_of(StdStream stream) {
    static DrainAtExit drain_at_exit;
    InitOnceExecuteOnce(&g_started[stream == StdStream::error ? 1 : 0], start_echo,
                        reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(stream)), nullptr);
    return g_echoes[stream == StdStream::error ? 1 : 0];
}

}  // namespace

bool write_std_stream_now(StdStream stream, std::string_view bytes) {
    HANDLE handle = std_handle(stream);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
    // Files and consoles never make a writer wait on a reader.
    if (GetFileType(handle) != FILE_TYPE_PIPE) return write_all(handle, bytes);
    // The program never moves its standard handles; one that did would
    // otherwise get the echo meant for the old one.
    PipeEcho& echo = echo_of(stream);
    return echo.serves(handle) && echo.queue(bytes);
}

// A missing standard handle stays missing: handles are not reused the way
// POSIX descriptor numbers are, so writes to it simply fail. What a pipe's
// echo needs is made now.
void prepare_std_streams() {
    (void)echo_of(StdStream::output);
    (void)echo_of(StdStream::error);
}

namespace win32 {

void drain_std_stream_echo() noexcept {
    const ULONGLONG deadline = GetTickCount64() + kDrainAtEndMs;
    for (const PipeEcho& echo : g_echoes) echo.wait_drained(deadline);
}

}  // namespace win32

}  // namespace tavrel::platform
