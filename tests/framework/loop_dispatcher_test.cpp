// Work posted to the event loop while it is held waits, and keeps its order.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <string>
#include <thread>

#include "framework/qt/loop_dispatcher.h"

namespace tavrel::test {
namespace {

// Items posted while the dispatcher is held, from another thread and from this one, do not run on
// a loop turn. Once released, they run before later work and in posting order.
TEST(LoopDispatcher, HeldWorkWaitsAndKeepsItsOrderOnceReleased) {
    int argc = 1;
    char name[] = "loop-dispatcher-test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    LoopDispatcher dispatcher;
    std::string ran;

    dispatcher.hold();
    // Joined before "b" is posted, so "a" is queued first.
    std::thread([&] { dispatcher.post([&] { ran += "a"; }); }).join();
    dispatcher.post([&] { ran += "b"; });
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, "") << "held work ran while the loop turned";

    dispatcher.release();
    dispatcher.post([&] { ran += "c"; });
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, "abc");

    dispatcher.post([&] { ran += "d"; });
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, "abcd");
}

}  // namespace
}  // namespace tavrel::test
