// zarnik-invoke-faults: the headless driver with the program's table plus commands that fail
// the way a fault would, and a thread starter that can be told to fail once.
//
//   fault.throw             (main thread) throws from its body
//   fault.throw_task        (task) throws from its body
//   fault.bad_alloc         (task) asks for more memory than there is
//   fault.throw_background  (task) starts a background task that throws, answers "started"
//   fault.fail_next_thread  (main thread) the next thread start fails with EAGAIN
#include <atomic>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "invoke/driver.h"
#include "platform/runtime/fault.h"

namespace {

using namespace zarnik;

std::atomic<bool> g_fail_next_start{false};
std::unique_ptr<char[]> g_sink;

Result<void> starter(std::function<void()> run) {
    if (g_fail_next_start.exchange(false))
        return fail(ErrorKind::os, std::generic_category().message(EAGAIN), EAGAIN);
    return runtime::start_detached_thread(std::move(run));
}

void add_fault_commands(bridge::CommandTable& t) {
    using bridge::CallEnv;
    using bridge::NoArgs;
    using bridge::Run;
    t.add<NoArgs>("fault.throw", Run::main_thread, [](NoArgs, CallEnv&) -> Result<void> {
        throw std::runtime_error("thrown on purpose");
    });
    t.add<NoArgs>("fault.throw_task", Run::task, [](NoArgs, CallEnv&) -> Result<void> {
        throw std::logic_error("thrown in a task");
    });
    t.add<NoArgs>("fault.bad_alloc", Run::task, [](NoArgs, CallEnv&) {
        // 64 GiB: beyond the address-space limit the test sets. Kept where the compiler
        // cannot see it go unused.
        g_sink = std::make_unique<char[]>(std::size_t{1} << 36);
        return 1;
    });
    t.add<NoArgs>("fault.throw_background", Run::task, [](NoArgs, CallEnv& env) -> Result<std::string> {
        auto started = env.app.spawn([] { throw std::runtime_error("thrown in the background"); });
        if (!started) return runtime::report_fault_here(started.error());
        return std::string("started");
    });
    t.add<NoArgs>("fault.fail_next_thread", Run::main_thread, [](NoArgs, CallEnv&) { g_fail_next_start = true; });
}

}  // namespace

int main(int argc, char** argv) {
    invoke::run(argc, argv, invoke::Setup{add_fault_commands, starter});
}
