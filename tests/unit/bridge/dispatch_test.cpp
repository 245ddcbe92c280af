/*
 * Sends commands through the table as a page would: JSON arguments are decoded into a typed
 * struct, the command's body runs, for some commands as a task, and a callback receives the
 * answer. Helpers turn that callback into a future, so an answer can be compared as one string.
 * FakeApp supplies the settings, the environment and the task threads. Calls within a test share
 * one app, state and table, so what an earlier call or line changes is seen by later ones.
 */
#include <gtest/gtest.h>

#include <future>

#include "bridge/command_table.h"
#include "bridge/route.h"
#include "fake_app.h"
#include "jan_llm/state.h"
#include "test_support.h"

namespace zarnik {
namespace {

// Arguments of the probe command. The default of `recursive` does not make the key optional: a
// call without it is refused. Null is refused for the string but accepted for the std::optional.
struct Probe {
    std::string folderPath;
    bool recursive = false;
    std::optional<std::uint64_t> numResults;
    static constexpr auto fields = std::tuple{json::field("folderPath", &Probe::folderPath),
                                              json::field("recursive", &Probe::recursive),
                                              json::field("numResults", &Probe::numResults)};
};

// Fixture with the program's own table plus "probe", which echoes its decoded arguments so that a
// test can see what the body received.
class Dispatch : public ::testing::Test {
protected:
    // The function that would open a channel always fails, so a command that needs one cannot
    // stream here.
    Dispatch() : env{app, state, [](const json::Value&) { return Result<std::shared_ptr<Channel>>(fail("no")); }} {
        table = bridge::build_command_table().value();
        table.add<Probe>("probe", bridge::Run::main_thread, [](Probe p, bridge::CallEnv&) -> bridge::Answer {
            json::Json j = json::Json::object();
            j["folderPath"] = p.folderPath;
            j["recursive"] = p.recursive;
            j["numResults"] = json::encode(p.numResults);
            return j;
        });
    }

    // A command run as a task answers before its thread ends; the runtime, the state and the
    // table it uses must outlive that thread.
    void TearDown() override {
        // The wait has a limit, so a stuck task is reported as a failure after five seconds.
        EXPECT_TRUE(app.rt.wait_idle(std::chrono::seconds(5))) << "a task outlived the test";
    }

    // The answer as the page would see it: "ok <json>" or "error <text>"; "unknown" when not found.
    std::string call(const std::string& name, const std::string& args) {
        std::promise<std::string> p;
        auto fut = p.get_future();
        const bool known = table.dispatch(name, json::parse(args)->value, env, [&](bridge::Answer a) {
            p.set_value(a ? "ok " + json::dump(a.value()) : "error " + a.error());
        });
        // No answer comes for an unknown name, so waiting on the future would block forever.
        if (!known) return "unknown";
        return fut.get();
    }

    // Members are built in this order, and env is made from app and state, so both must stay above
    // it; app likewise needs home first.
    test::TempHome home;
    test::FakeApp app{home.environment()};
    jan_llm::JanLLMState state;
    bridge::CallEnv env;
    bridge::CommandTable table;
};

TEST_F(Dispatch, BuildInfo) {
    EXPECT_EQ(call("get_app_build_info", "{}"), R"(ok {"build":"153","version":"0.1.55"})");
}

TEST_F(Dispatch, NamesMatchExactly) {
    EXPECT_EQ(call("Get_App_Build_Info", "{}"), "unknown");
    EXPECT_EQ(call("get_app_build_info ", "{}"), "unknown");
    EXPECT_EQ(call("get_app_build", "{}"), "unknown");
    EXPECT_EQ(bridge::not_found_text("x"), "Command x not found");
}

TEST_F(Dispatch, ArgumentRefusals) {
    EXPECT_EQ(call("probe", R"({"folderPath":"/a"})"),
              "error invalid args `recursive` for command `probe`: command probe missing required key recursive");
    EXPECT_EQ(call("probe", R"({"folderPath":1,"recursive":true})"),
              "error invalid args `folderPath` for command `probe`: invalid type: integer `1`, expected a string");
    EXPECT_EQ(call("probe", R"({"folderPath":null,"recursive":true})"),
              "error invalid args `folderPath` for command `probe`: invalid type: null, expected a string");
    // -3 is a well-formed integer outside the range of u64, hence "invalid value" where the wrong
    // kinds above give "invalid type".
    EXPECT_EQ(call("probe", R"({"folderPath":"/a","recursive":true,"numResults":-3})"),
              "error invalid args `numResults` for command `probe`: invalid value: integer `-3`, expected u64");
}

TEST_F(Dispatch, ExtraKeysIgnoredAndNullOptionalIsAbsent) {
    EXPECT_EQ(call("probe", R"({"folderPath":"/a","recursive":false,"numResults":null,"extra":[1]})"),
              R"(ok {"folderPath":"/a","recursive":false,"numResults":null})");
    EXPECT_EQ(call("probe", R"({"folderPath":"/a","recursive":true,"numResults":7})"),
              R"(ok {"folderPath":"/a","recursive":true,"numResults":7})");
}

TEST_F(Dispatch, StatusRightAfterStart) {
    EXPECT_EQ(call("jan_get_status", "{}"), R"(ok {"loaded":false,"model_id":"","port":0})");
    // Sets the state directly in place of loading a model. Nothing sets `loaded`: the command
    // derives it from the state at the time of the call.
    state.port.set(8081);
    state.model_id.set(std::string("/m.gguf"));
    EXPECT_EQ(call("jan_get_status", "{}"), R"(ok {"loaded":true,"model_id":"/m.gguf","port":8081})");
}

// A page's arguments are read only after the access rule and the name: a refused or unknown
// call is answered the same whatever its arguments hold.
TEST_F(Dispatch, PageArgumentsAreReadLast) {
    // Unlike call(), this passes the argument text unparsed, so malformed JSON reaches the route.
    // An unknown name also arrives through the callback, so there is no separate case for it.
    const auto page = [&](const std::string& uri, const std::string& name, const std::string& args) {
        std::promise<std::string> p;
        auto fut = p.get_future();
        bridge::route_page_call(table, bridge::CallSource{"main", true, uri}, app.settings(), name, args, env,
                             [&](bridge::Answer a) { p.set_value(a ? "ok " + json::dump(a.value()) : "error " + a.error()); });
        return fut.get();
    };
    const std::string frontend = app.settings().frontend_url + "/chat";
    // Each text is incomplete JSON: an open object, an open array, a string cut inside an escape,
    // and nothing at all.
    for (const std::string args : {"{", "[1,", "\"\\u12", ""}) {
        EXPECT_EQ(page("https://evil.test/", "get_app_build_info", args),
                  "error Command get_app_build_info not allowed by ACL")
            << args;
        EXPECT_EQ(page(frontend, "no_such", args), "error Command no_such not found") << args;
        // Only the start is compared, because the rest is the reader's own message and depends on
        // the text.
        EXPECT_TRUE(page(frontend, "jan_debug_log", args).starts_with("error invalid args for command `jan_debug_log`: "))
            << args;
    }
    EXPECT_EQ(page(frontend, "jan_debug_log", R"({"msg":"x"})"), "ok null");
}

// The live tasks are bounded: past the bound a task command answers the fault text at once, and
// once a task has ended the next one starts again.
TEST(TaskBound, CommandPastTheBoundAnswersTheFaultText) {
    test::TempHome home;
    // A bound of two, so the two "hold" calls below fill it.
    test::FakeApp app(home.environment(), Settings::defaults(), 2);
    jan_llm::JanLLMState state;
    bridge::CallEnv env{app, state, [](const json::Value&) { return Result<std::shared_ptr<Channel>>(fail("no")); }};
    auto table = bridge::build_command_table().value();
    std::promise<void> release;
    // Shared, because both held bodies wait for the same signal and a plain future can be read
    // only once.
    std::shared_future<void> released = release.get_future().share();
    table.add<bridge::NoArgs>("hold", bridge::Run::task, [released](bridge::NoArgs, bridge::CallEnv&) {
        released.wait();
        return 1;
    });
    const auto call = [&](const std::string& name) {
        // The promise is shared with the callback because this helper returns before a held
        // command has answered; a local promise would be gone by then.
        auto p = std::make_shared<std::promise<std::string>>();
        auto fut = p->get_future();
        table.dispatch(name, json::Value::object(), env,
                       [p](bridge::Answer a) { p->set_value(a ? "ok " + json::dump(a.value()) : "error " + a.error()); });
        return fut;
    };
    auto first = call("hold"), second = call("hold");
    // Both holds are still waiting here, and the release comes later. If the third call queued for
    // a free place instead of failing, this get() would never return.
    EXPECT_EQ(call("jan_get_status").get(),
              "error Command jan_get_status failed: internal error: too many tasks at once: Resource temporarily "
              "unavailable");
    release.set_value();
    EXPECT_EQ(first.get(), "ok 1");
    EXPECT_EQ(second.get(), "ok 1");
    // An answer arrives before its task has ended, so the two answers alone do not prove that a
    // place is free.
    ASSERT_TRUE(app.rt.wait_idle(std::chrono::seconds(5)));
    EXPECT_EQ(call("jan_get_status").get(), R"(ok {"loaded":false,"model_id":"","port":0})");
}

TEST_F(Dispatch, DebugLogNeedsMsg) {
    EXPECT_EQ(call("jan_debug_log", R"({"msg":"x"})"), "ok null");
    // An empty object is readable JSON, so the refusal names the missing key; unreadable text gets
    // a refusal that names no key.
    EXPECT_EQ(call("jan_debug_log", R"({})"),
              "error invalid args `msg` for command `jan_debug_log`: command jan_debug_log missing required key msg");
}

}  // namespace
}  // namespace zarnik
