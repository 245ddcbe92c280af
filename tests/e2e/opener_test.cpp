// jan_open_file in the real window: a page timer's calls keep being answered while the launcher
// runs, since the window's main thread never waits for it. (The page's own timers run in
// WebKit's web process, so only calls that the main thread answers show it stopping.)
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "e2e/x_session.h"

namespace zarnik::test {
namespace {

using namespace std::chrono_literals;

TEST(OpenerE2E, PageTimersKeepFiringThroughOpenFile) {
    TempHome home;
    Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    PageServer pages(home.root() / "report.jsonl");
    ASSERT_FALSE(pages.frontend().empty()) << "page server did not start";
    // A launcher that records its target and then stays, like one that starts a slow application.
    const auto bin = home.root() / "bin";
    const auto opened = home.root() / "opened.txt";
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + opened.string() + "\nexec sleep 2\n");
    chmod((bin / "xdg-open").c_str(), 0755);
    const auto settings = home.root() / "settings.json";
    write_file(settings, nlohmann::json{{"frontend_url", pages.frontend() + "/open-file.html"}}.dump());
    const auto err = home.root() / "zarnik.err";
    Process program(Process::Options{{std::string(ZARNIK_BIN_DIR) + "/zarnik"},
                                     {{"DISPLAY", x.display()},
                                      {"ZARNIK_SETTINGS", settings.string()},
                                      {"PATH", bin.string() + ":/usr/bin:/bin"}},
                                     {},
                                     err});
    wait_until([&] { return pages.reports().count("done") > 0 || pages.reports().count("failure") > 0 ||
                            program.wait(0ms); },
               45s);
    const auto r = pages.reports();
    ASSERT_EQ(r.count("done"), 1u) << (r.count("failure") ? r.at("failure") : "") << read_file(err);
    EXPECT_EQ(r.at("open.answers"), R"(["ok:null","ok:null","ok:null"])");
    // Waiting for the launcher on the main thread holds every answer for at least a quarter of a
    // second per call; a window that never waits answers the 10 ms timer's calls on time or nearly.
    EXPECT_LT(std::stoi(r.at("open.max_gap_ms")), 200) << "the three calls took " << r.at("open.calls_ms") << " ms";
    wait_until([&] { return read_file(opened).size() >= 3 * 18; }, 10s);
    EXPECT_EQ(read_file(opened), "/tmp/e2e-open-0.pdf\n/tmp/e2e-open-1.pdf\n/tmp/e2e-open-2.pdf\n");
}

}  // namespace
}  // namespace zarnik::test
