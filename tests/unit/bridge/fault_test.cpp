// The fault boundary, seen from outside: commands that throw, run out of memory, or whose thread
// cannot be started answer the one fault text, and the next command of the same driver run
// still answers.
#include <gtest/gtest.h>

#include "test_support.h"

namespace zarnik {
namespace {

TEST(FaultBoundary, ThrownAndOutOfMemoryCommandsAnswerAndTheRunGoesOn) {
    test::TempHome home;
    // A sanitizer's allocator ends the program when an allocation fails, never throwing
    // std::bad_alloc: the out-of-memory step runs in the other builds only.
    const bool oom = !test::SANITIZER_ALLOCATOR;
    const auto script = home.root() / "faults.txt";
    test::write_file(script,
                     std::string("fault.throw\n"
                                 "get_app_build_info\n"
                                 "fault.throw_task\n") +
                         (oom ? "fault.bad_alloc\n" : "") +
                     "fault.throw_background\n"
                     "jan_get_status\n"
                     "fault.fail_next_thread\n"
                     "jan_get_status\n"
                     "jan_get_status\n");
    // A memory limit well below what fault.bad_alloc asks for.
    const auto r = test::run_shell("bash -c '" + test::memory_limit(4000000) + "exec " + std::string(ZARNIK_BIN_DIR) +
                                   "/zarnik-invoke-faults --linger 5 --script " + script.string() + "' </dev/null",
                                   home);
    const std::string status = "{\"ok\":{\"loaded\":false,\"model_id\":\"\",\"port\":0}}\n";
    EXPECT_EQ(r.out,
              "{\"error\":\"Command fault.throw failed: internal error: thrown on purpose\"}\n"
              "{\"ok\":{\"build\":\"153\",\"version\":\"0.1.55\"}}\n"
              "{\"error\":\"Command fault.throw_task failed: internal error: thrown in a task\"}\n" +
                  std::string(oom ? "{\"error\":\"Command fault.bad_alloc failed: internal error: std::bad_alloc\"}\n" : "") +
                  "{\"ok\":\"started\"}\n" +
                  status +
                  "{\"ok\":null}\n"
                  "{\"error\":\"Command jan_get_status failed: internal error: Resource temporarily unavailable\"}\n" +
                  status)
        << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    // Each fault is an Error line of its own; the background task's names the command that started it.
    std::vector<std::string> lines = {
        "[app_lib][ERROR] Command fault.throw failed: internal error: thrown on purpose\n",
        "[app_lib][ERROR] A task started by command fault.throw_background failed: internal error: thrown in the "
        "background\n",
        "[app_lib][ERROR] Command jan_get_status failed: internal error: Resource temporarily unavailable\n"};
    if (oom) lines.push_back("[app_lib][ERROR] Command fault.bad_alloc failed: internal error: std::bad_alloc\n");
    for (const auto& line : lines) EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
}

}  // namespace
}  // namespace zarnik
