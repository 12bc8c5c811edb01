#include "framework/qt/loop_dispatcher.h"

#include <QMetaObject>
#include <QObject>

namespace tavrel {

LoopDispatcher::LoopDispatcher()
    : loop_thread_(std::this_thread::get_id()), target_(std::make_unique<QObject>()) {}

LoopDispatcher::~LoopDispatcher() = default;

void LoopDispatcher::post(std::function<void()> work) {
    if (ended()) return;
    QMetaObject::invokeMethod(target_.get(), std::move(work), Qt::QueuedConnection);
}

}  // namespace tavrel
