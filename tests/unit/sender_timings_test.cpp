#include "glentfile/sender_timings.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The values the program runs with (the file-choice listener passes kSenderTimings).
TEST(SenderTimings, ProgramRunsWithItsBuiltInIntervalsAndTimeOuts) {
  constexpr auto& t = glentfile::kSenderTimings;
  EXPECT_EQ(t.poll_interval, 500ms);
  EXPECT_EQ(t.check_interval, 1s);
  EXPECT_EQ(t.check_timeout, 30s);
  EXPECT_EQ(t.upload.timeout, 120s);
  EXPECT_EQ(t.upload.pause, 3s);
}

}  // namespace
