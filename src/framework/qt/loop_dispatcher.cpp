/*
 * Runs posted work on the loop thread by queuing it as calls to a QObject made there. While held,
 * work collects in a list that release queues in posting order.
 */
#include "framework/qt/loop_dispatcher.h"

#include <QMetaObject>
#include <QObject>

namespace tavrel {

LoopDispatcher::LoopDispatcher()
    : loop_thread_(std::this_thread::get_id()), target_(std::make_unique<QObject>()) {}

LoopDispatcher::~LoopDispatcher() = default;

void LoopDispatcher::post(std::function<void()> work) {
    // Work posted after the loop has ended is dropped without running.
    if (ended()) return;
    std::lock_guard guard(held_lock_);
    if (held_) {
        held_work_.push_back(std::move(work));
        return;
    }
    QMetaObject::invokeMethod(target_.get(), std::move(work), Qt::QueuedConnection);
}

void LoopDispatcher::hold() {
    std::lock_guard guard(held_lock_);
    held_ = true;
}

void LoopDispatcher::release() {
    // Under the lock, so nothing posted meanwhile overtakes the held work.
    std::lock_guard guard(held_lock_);
    held_ = false;
    // Each queued call goes behind any events already waiting, so held work keeps its order.
    for (auto& step : held_work_) QMetaObject::invokeMethod(target_.get(), std::move(step), Qt::QueuedConnection);
    held_work_.clear();
}

}  // namespace tavrel
