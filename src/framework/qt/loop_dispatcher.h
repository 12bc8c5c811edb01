#pragma once
// Carries work from any thread onto the event-loop thread. A caller that
// waits for the result is released with an error once the loop has ended, so
// no thread hangs on an application that is going away.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/result.h"

class QObject;

namespace tavrel {

class LoopDispatcher {
public:
    // Call on the event-loop thread, after the Qt application exists.
    LoopDispatcher();
    ~LoopDispatcher();

    bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }
    bool ended() const { return ended_.load(); }
    void mark_ended() { ended_.store(true); }

    // Queues `work`; it runs when the loop next handles events (never inline).
    void post(std::function<void()> work);

    // While held, posted work waits; released, it is queued in the order it
    // was posted. For the times the loop runs inside a step that must not be
    // interleaved with the program's own work.
    void hold();
    void release();

    // Runs `work` on the loop thread and gives its result: at once on that
    // thread, else queued and waited for.
    template <class T>
    Result<T> call(std::function<Result<T>()> work) {
        if (on_loop_thread()) return work();
        struct Shared {
            std::mutex lock;
            std::condition_variable done;
            std::optional<Result<T>> result;
        };
        auto shared = std::make_shared<Shared>();
        post([shared, work = std::move(work)] {
            auto result = work();
            std::lock_guard guard(shared->lock);
            shared->result.emplace(std::move(result));
            shared->done.notify_all();
        });
        std::unique_lock guard(shared->lock);
        while (!shared->result) {
            if (ended()) return make_error("the application has ended");
            shared->done.wait_for(guard, std::chrono::milliseconds(100));
        }
        return std::move(*shared->result);
    }

private:
    std::thread::id loop_thread_;
    std::atomic<bool> ended_{false};
    std::unique_ptr<QObject> target_;
    std::mutex held_lock_;
    bool held_ = false;
    std::vector<std::function<void()>> held_work_;
};

}  // namespace tavrel
