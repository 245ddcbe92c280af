/*
 * Checks how runtime::Runtime turns a start failure into a value and how fault text gets its
 * label. A Runtime is built with an injected starter or with its own threads; spawn hands the task
 * over, and active and wait_idle report what is still running. The fault tests nest guarded calls,
 * since report_fault_here takes its label from the scope open at that moment.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "platform/runtime/fault.h"
#include "platform/runtime/runtime.h"

namespace zarnik {
namespace {

using namespace std::chrono_literals;

Result<void> no_thread(std::function<void()>) { return fail(ErrorKind::os, "Resource temporarily unavailable", EAGAIN); }

TEST(Runtime, ATaskWithoutAThreadFailsAsAValueAndIsReleasedUnrun) {
    runtime::Runtime rt(no_thread);
    auto held = std::make_shared<int>(0);
    bool ran = false;
    // The closure holds a second reference to held, so the count of 1 checked below proves that
    // spawn destroyed the task and did not keep it after the failure.
    const auto r = rt.spawn([held, &ran] { ran = true; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::os);
    EXPECT_EQ(r.code(), EAGAIN);
    EXPECT_EQ(r.error(), "Resource temporarily unavailable");
    EXPECT_EQ(rt.active(), 0u);  // nothing is waited for
    EXPECT_TRUE(rt.wait_idle(0ms));
    EXPECT_FALSE(ran);
    EXPECT_EQ(held.use_count(), 1) << "the task's captures are released at once";
}

TEST(Runtime, AStarterThatThrowsAnywayIsAFailureToo) {
    runtime::Runtime rt([](std::function<void()>) -> Result<void> { throw std::runtime_error("no room"); });
    const auto r = rt.spawn([] {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "no room");
    EXPECT_EQ(rt.active(), 0u);
}

TEST(Runtime, TasksRunOnThreadsOfTheirOwnAndAreCounted) {
    // As the program's, this runtime outlives its tasks: a task thread still returns from
    // finished() after wait_idle saw it end.
    static runtime::Runtime& rt = *new runtime::Runtime;
    // Static storage lets the task use the counter without capturing it, and keeps it valid
    // however late a task thread runs.
    static std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(rt.spawn([] { ++done; }).ok());
    ASSERT_TRUE(rt.wait_idle(5s));
    EXPECT_EQ(done, 3);
    // A throwing task ends only itself.
    ASSERT_TRUE(rt.spawn([] { throw std::logic_error("x"); }).ok());
    EXPECT_TRUE(rt.wait_idle(5s));
}

TEST(FaultBoundary, AFaultAsAValueTakesTheTextOfTheInnermostBoundary) {
    EXPECT_EQ(runtime::report_fault_here("d").text, "A background task failed: internal error: d");
    const auto inner = runtime::guarded("Command outer", [] {
        return runtime::guarded("Command inner", []() -> Result<void> { return runtime::report_fault_here("d"); });
    });
    ASSERT_FALSE(inner.ok());
    EXPECT_EQ(inner.error(), "Command inner failed: internal error: d");
    // The inner guard has already returned when the fault is reported, so the label must be back
    // to the outer one.
    const auto outer = runtime::guarded("Command outer", []() -> Result<void> {
        (void)runtime::guarded("Command inner", [] {});
        return runtime::report_fault_here("d");
    });
    ASSERT_FALSE(outer.ok());
    EXPECT_EQ(outer.error(), "Command outer failed: internal error: d");
    EXPECT_EQ(runtime::FaultScope::current(), "");
}

}  // namespace
}  // namespace zarnik
