// The window shell alone, hosted by zarnik-shell-host: channels, global events and scripts in a
// window reach a real page, in order.
#include <nlohmann/json.hpp>

#include "e2e/x_session.h"

namespace zarnik::test {
namespace {

using namespace std::chrono_literals;

TEST(ShellE2E, ChannelsEventsAndScriptsArriveInOrder) {
    TempHome home;
    Xvfb x;
    ASSERT_FALSE(x.display().empty());
    PageServer pages(home.root() / "report.jsonl");
    ASSERT_FALSE(pages.frontend().empty());
    const auto err = home.root() / "host.err";
    Process host(Process::Options{{std::string(ZARNIK_BIN_DIR) + "/zarnik-shell-host", pages.frontend() + "/burst.html"},
                                  {{"DISPLAY", x.display()}},
                                  {},
                                  err});
    wait_until([&] { return pages.reports().count("done") > 0 || pages.reports().count("failure") > 0 ||
                            host.wait(0ms); },
               45s);
    const auto r = pages.reports();
    ASSERT_EQ(r.count("done"), 1u) << (r.count("failure") ? r.at("failure") : "") << read_file(err);

    EXPECT_EQ(r.at("burst.answer"), R"({"sent":500})");
    EXPECT_EQ(r.at("burst.channel"), "true");
    EXPECT_EQ(r.at("burst.events"), "true");
    EXPECT_EQ(r.at("burst.parallel"), "true");
    EXPECT_EQ(r.at("burst.stopped"), "true");
    EXPECT_EQ(r.at("burst.not_channel"),
              "err:invalid args `channel` for command `burst`: invalid type: integer `5`, expected a channel");
    EXPECT_EQ(r.at("burst.no_channel"),
              "err:invalid args `channel` for command `burst`: command burst missing required key channel");
    // The script ran before the answer that followed it; a window that does not exist is an error.
    EXPECT_EQ(r.at("eval.answer"), R"(ok:"window not found: other")");
    EXPECT_EQ(r.at("eval.count"), "1");
    // A fault in a command's body is its answer; the calls after it are answered as usual.
    EXPECT_EQ(r.at("fault"), "err:Command fault failed: internal error: thrown on purpose");
    EXPECT_EQ(r.at("fault_task"), "err:Command fault_task failed: internal error: std::bad_alloc");
    EXPECT_EQ(r.at("windows"), R"(ok:{"main":true,"other":false})");

    // Global events stop at a page of another origin; the window's scripts still run there.
    wait_until([&] { return pages.reports().count("foreign.ticks") > 0; }, 20s);
    const auto after = pages.reports();
    ASSERT_EQ(after.count("foreign.ticks"), 1u) << read_file(err);
    EXPECT_EQ(after.at("foreign.ticks"), "0");
}

}  // namespace
}  // namespace zarnik::test
