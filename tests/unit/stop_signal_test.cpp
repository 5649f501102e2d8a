/*
 * A one-shot stop channel is tested. `create()` returns a sender whose `send` consumes it, and a
 * receiver that reports `Empty`, `Value` or `Closed` through `try_receive`, blocks in `wait`, or
 * runs an `on_done` callback.
 */
#include "platform/runtime/stop_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using runtime::StopPoll;
using runtime::StopSignal;

TEST(StopSignal, AnyValueArrives) {
  // False counts as a value just as true does; the receiver only tells whether something was sent.
  for (bool value : {true, false}) {
    auto signal = StopSignal::create();
    EXPECT_EQ(signal.receiver.try_receive(), StopPoll::Empty);
    std::move(signal.sender).send(value);
    EXPECT_EQ(signal.receiver.try_receive(), StopPoll::Value) << value;
    // Polling does not use the value up: `wait` still returns `Value` at once.
    EXPECT_EQ(signal.receiver.wait(), StopPoll::Value);
  }
}

TEST(StopSignal, SendToAGoneReceiverIsSilent) {
  auto signal = StopSignal::create();
  { auto gone = std::move(signal.receiver); }
  // The receiver was destroyed in the block above, so the send has nowhere to go and must not
  // throw.
  EXPECT_NO_THROW(std::move(signal.sender).send(true));
}

TEST(StopSignal, DroppedSenderClosesTheChannel) {
  auto signal = StopSignal::create();
  { auto dropped = std::move(signal.sender); }
  // A sender destroyed without sending closes the channel, which is reported apart from `Empty`.
  EXPECT_EQ(signal.receiver.try_receive(), StopPoll::Closed);
}

TEST(StopSignal, WaitWakesWhenAnotherThreadSends) {
  auto signal = StopSignal::create();
  std::thread sender([s = std::move(signal.sender)]() mutable { std::move(s).send(true); });
  EXPECT_EQ(signal.receiver.wait(), StopPoll::Value);
  sender.join();
}

TEST(StopSignal, CallbackRunsOnceOnSendOrAtOnceWhenAlreadySent) {
  auto signal = StopSignal::create();
  std::atomic<int> calls = 0;
  signal.receiver.on_done([&](StopPoll poll) {
    EXPECT_EQ(poll, StopPoll::Value);
    ++calls;
  });
  EXPECT_EQ(calls.load(), 0);
  std::move(signal.sender).send(true);
  EXPECT_EQ(calls.load(), 1);

  signal.receiver.on_done([&](StopPoll) { ++calls; });
  // A callback registered after the value arrived runs immediately, without waiting for another
  // send.
  EXPECT_EQ(calls.load(), 2) << "registered after the value: called at once";
}

}  // namespace
