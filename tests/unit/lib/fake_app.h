// An AppHandle for tests: records events and scripts, runs tasks on a real runtime.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib/command_table.h"
#include "platform/runtime/runtime.h"

namespace zarnik::test {

class FakeApp : public AppHandle {
public:
    explicit FakeApp(Settings s = Settings::defaults(), std::size_t max_tasks = runtime::kMaxLiveTasks)
        : rt(runtime::start_detached_thread, max_tasks), m_settings(std::move(s)) {}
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
    void spawn(std::function<void()> task) override { rt.spawn(std::move(task)); }
    const Settings& settings() const override { return m_settings; }

    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<std::string> scripts;
    bool main_window = true;
    runtime::Runtime rt;

private:
    Settings m_settings;
};

}  // namespace zarnik::test
