// The failure path inside and outside a recoverable scope: a failure caught
// there must leave nothing behind (neither a spent undo nor a scope that
// still swallows the failures that come after it).
#include "fail/fail.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/failure.h"

namespace {

int g_undone = 0;
void count_undo(void*) { ++g_undone; }

TEST(RunRecoverable, CaughtFailureUnwindsAndUndoesNothing) {
  g_undone = 0;
  set_fail_undo(count_undo, nullptr);
  bool unwound = false;
  bool went_on = false;
  std::string caught = run_recoverable([&] {
    struct Guard {
      bool& flag;
      ~Guard() { flag = true; }
    } guard{unwound};
    fail_errno("read-to", EMSGSIZE);
    went_on = true;
  });
  set_fail_undo(nullptr, nullptr);
  EXPECT_EQ(caught, "read-to: Message too long\n");
  EXPECT_TRUE(unwound);
  EXPECT_FALSE(went_on);
  EXPECT_EQ(g_undone, 0);
  EXPECT_EQ(run_recoverable([] {}), "");
}

// Once a scope is left, however it is left, failures end the run again: here
// they reach the tests' hook instead of coming back from a scope long gone.
TEST(RunRecoverable, ScopesNestAndEnd) {
  std::string inner, outer;
  std::string after = failure_of([&] {
    outer = run_recoverable([&] {
      inner = run_recoverable([] { fail_message("inner\n"); });
      fail_message("outer\n");
    });
    EXPECT_THROW(run_recoverable([] { throw std::runtime_error("no failure"); }),
                 std::runtime_error);
    fail_message("after\n");
  });
  EXPECT_EQ(inner, "inner\n");
  EXPECT_EQ(outer, "outer\n");
  EXPECT_EQ(after, "after\n");
}

// The real path, in a child: the undo that a caught failure left armed runs
// at the next failure outside the scope, and the caught one printed nothing.
TEST(RunRecoverable, UndoStaysArmedForTheNextFailure) {
  EXPECT_EXIT(
      {
        set_fail_undo([](void*) { std::fputs("undone\n", stderr); }, nullptr);
        run_recoverable([] { fail_message("caught\n"); });
        fail_message("ends the run\n");
      },
      testing::ExitedWithCode(1), "^ends the run\nundone\n$");
}

// A thread that is not the run's prints nothing and never ends the run:
// what it says is kept for the run to print, and a failure there, even
// outside every recoverable scope, leaves the thread by the exception with
// the run's undo still armed. In a child, to see the error stream whole.
void say_from_another_thread() {
  set_fail_undo([](void*) { std::fputs("undone\n", stderr); }, nullptr);
  std::string kept;
  std::string after;
  bool left = false;
  std::thread([&] {
    KeepLines keep;
    warn("first");
    warn_errno("second", ENOENT);
    kept = keep.take();
    error_line("third\n");
    try {
      fail_message("failed in the thread\n");
    } catch (...) {
      left = true;
    }
    after = keep.take();
  }).join();
  warn("the run's own");
  error_line(kept + after);
  fail_message(left ? "left by the exception\n" : "ended the run\n");
}

TEST(KeepLines, AnotherThreadPrintsNothingAndEndsNothing) {
  EXPECT_EXIT(say_from_another_thread(), testing::ExitedWithCode(1),
              "^the run's own\nfirst\nsecond: No such file or directory\nthird\n"
              "left by the exception\nundone\n$");
}

}  // namespace
