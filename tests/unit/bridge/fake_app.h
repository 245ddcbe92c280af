// An AppHandle for tests: records events and scripts, runs tasks on a real runtime.
#pragma once

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/command_table.h"
#include "platform/runtime/runtime.h"

namespace zarnik::test {

class FakeApp : public AppHandle {
public:
    // The environment is the test's own (TempHome::environment()), never the developer's.
    explicit FakeApp(Environment e, Settings s = Settings::defaults(), std::size_t max_tasks = runtime::MAX_LIVE_TASKS)
        : rt(
              [this](std::function<void()> run) -> Result<void> {
                  if (no_threads) return fail(ErrorKind::os, "Resource temporarily unavailable", EAGAIN);
                  return runtime::start_detached_thread(std::move(run));
              },
              max_tasks),
          m_settings(std::move(s)),
          m_environment(std::move(e)) {}
    void emit(std::string_view event, const json::Json& payload) override {
        std::lock_guard lk(mu);
        events.emplace_back(std::string(event), json::dump(payload));
    }
    bool has_window(std::string_view label) override { return main_window && label == "main"; }
    Result<void> eval(std::string_view label, std::string_view script) override {
        if (!has_window(label)) return fail("no window");
        std::lock_guard lk(mu);
        scripts.emplace_back(script);
        return {};
    }
    Result<void> spawn(std::function<void()> task) override { return rt.spawn(std::move(task)); }
    const Settings& settings() const override { return m_settings; }
    const Environment& environment() const override { return m_environment; }

    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<std::string> scripts;
    bool main_window = true;
    // Set: no task thread can be started, as when the system has none left.
    std::atomic<bool> no_threads{false};
    runtime::Runtime rt;

private:
    Settings m_settings;
    Environment m_environment;
};

}  // namespace zarnik::test
