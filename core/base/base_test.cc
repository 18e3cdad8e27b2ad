/*
 * Unit tests for the error, context and JSON helpers. They check that wrapping keeps the cause's
 * text and errno, that cancellation and deadlines reach children and wake a sleeper, and that
 * encoded JSON escapes markup characters.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"

namespace varnok {
namespace {

TEST(ErrorTest, WrapJoinsStepAndCauseAndKeepsErrno) {
  Error cause = Error::FromErrno("open x", 2);
  Error e = Error::Wrap("read grant file", cause);
  EXPECT_EQ(e.message(), "read grant file: open x: No such file or directory");
  EXPECT_EQ(e.Code(), 2);
  EXPECT_TRUE(e.Is("open x: No such file or directory"));
  // Wrapping the empty error gives the empty error, not a failure with only "step: ".
  EXPECT_TRUE(Error::Wrap("step", Error()).ok());
}

TEST(ContextTest, DeadlineAndCancelEndChildren) {
  Context root = Context::Background();
  EXPECT_FALSE(root.Done());
  Context parent = root.WithCancel();
  Context child = parent.WithTimeout(std::chrono::hours(1));
  // Cancel only marks the parent's node, yet the child reports done because Err walks up the
  // chain; the child's own hour-long timeout does not matter.
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().message(), "context canceled");

  Context short_ctx = root.WithTimeout(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // After a 5 ms sleep the 1 ms deadline has passed, and Err reports the deadline rather than
  // cancellation.
  EXPECT_EQ(short_ctx.Err().message(), "context deadline exceeded");
  // The context is already done, so SleepFor returns false at once instead of waiting ten seconds.
  EXPECT_FALSE(short_ctx.SleepFor(std::chrono::seconds(10)));
}

TEST(ContextTest, CancelWakesASleeper) {
  Context ctx = Context::Background().WithCancel();
  // The other thread cancels ctx itself, which notifies the condition variable SleepFor waits on,
  // so the hour-long sleep returns false after about 20 ms.
  std::thread t([&] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); ctx.Cancel(); });
  EXPECT_FALSE(ctx.SleepFor(std::chrono::hours(1)));
  t.join();
}

TEST(JsonTest, EscapesMarkupCharactersInStrings) {
  nlohmann::json j = {{"a", "<b>&"}};
  EXPECT_EQ(EncodeJson(j), R"({"a":"\u003cb\u003e\u0026"})");
}

}  // namespace
}  // namespace varnok
