#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/Event.h"
#include "platform/Signals.h"

namespace platform {
namespace {

// Every test blocks the stop signals first: this test thread is the only other thread, so a signal sent
// to the process can then only be taken by the waiter.
class SignalWaiterTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SignalWaiter::blockStopSignals()); }
};

TEST_F(SignalWaiterTest, EachStopSignalSentToTheProcessReachesTheHandler) {
    std::atomic<int> received{0};
    std::atomic<int> calls{0};
    Event handled(false, false);
    SignalWaiter waiter([&](int signal) {
        received.store(signal);
        calls.fetch_add(1);
        handled.set();
    });
    ASSERT_TRUE(waiter.isRunning());
    int sent = 0;
    for (int signal : {SIGHUP, SIGINT, SIGTERM}) {
        ASSERT_EQ(kill(getpid(), signal), 0);
        ++sent;
        ASSERT_TRUE(handled.wait(5000)) << signal;
        EXPECT_EQ(received.load(), signal);
    }
    waiter.stop();
    EXPECT_EQ(calls.load(), sent);
}

TEST_F(SignalWaiterTest, StopEndsTheThreadWithoutCallingTheHandler) {
    std::atomic<int> calls{0};
    SignalWaiter waiter([&](int) { calls.fetch_add(1); });
    ASSERT_TRUE(waiter.isRunning());
    waiter.stop();
    EXPECT_FALSE(waiter.isRunning());
    waiter.stop();
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(SignalWaiterTest, HandlerMayStopItsOwnWaiterAndThrowWithoutHarm) {
    Event handled(false, false);
    std::atomic<SignalWaiter*> self{nullptr};
    SignalWaiter waiter([&](int) {
        self.load()->stop();
        handled.set();
        throw std::runtime_error("handler failure");
    });
    self.store(&waiter);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_TRUE(handled.wait(5000));
    // The destructor joins the thread that has already left its loop.
}

TEST_F(SignalWaiterTest, BrokenPipeIsIgnored) {
    struct sigaction current {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    close(pipeEnds[0]);
    const char byte = 0;
    EXPECT_EQ(write(pipeEnds[1], &byte, 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(pipeEnds[1]);
}

}  // namespace
}  // namespace platform
