/*
 * Checks that app::on_menu_close runs the close action only for the exact id "close", and that a
 * fatal error from that action exits the process with EXIT_FAILURE.
 */
#include <gtest/gtest.h>

#include "app/setup.h"
#include "platform/runtime/fatal.h"

namespace {

TEST(OnMenuClose, OnlyCloseClosesTheWindow) {
  int closed = 0;
  const auto close = [&] { ++closed; };
  // A case change, an empty id and a trailing space must all be ignored.
  for (const char* other : {"Close", "quit", "", "close "}) {
    app::on_menu_close({other, close});
  }
  EXPECT_EQ(closed, 0);
  app::on_menu_close({"close", close});
  EXPECT_EQ(closed, 1);
}

TEST(OnMenuCloseDeathTest, AWindowThatWillNotCloseEndsTheProgram) {
  EXPECT_EXIT(app::on_menu_close({"close", [] { runtime::fatal("refused"); }}),
              testing::ExitedWithCode(EXIT_FAILURE), "");
}

}  // namespace
