/*
 * Runs opener.open in the driver with a fake xdg-open first on PATH, and compares three things per
 * case: the JSON answer, the exit status and what the launcher was handed. The fake and the test
 * meet in one record file, so that file is removed before a call and polled after it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace zarnik {
namespace {

// opener.open through the driver, with a stand-in xdg-open that records what it was given.
TEST(ShellCommands, OpenerOpenHandsWebLinksAndPathsToTheDesktop) {
    test::TempHome home;
    const auto bin = home.root() / "bin";
    const auto record = home.root() / "opened.txt";
    // One line per argument: a path split at its space would record two lines, "/tmp/report" and
    // "a.pdf", and fail the comparison.
    test::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + record.string() + "\n");
    chmod((bin / "xdg-open").c_str(), 0755);
    home.set("PATH", bin.string() + ":/usr/bin:/bin");

    struct Case {
        std::string args;
        std::string out;
        std::string opened;  // what xdg-open got, "" for nothing
    };
    const Case cases[] = {
        {R"({"url":"https://zarnik.pro/help"})", "{\"ok\":null}\n", "https://zarnik.pro/help"},
        {R"({"url":"mailto:team@zarnik.pro"})", "{\"ok\":null}\n", "mailto:team@zarnik.pro"},
        {R"({"url":"tel:+84123"})", "{\"ok\":null}\n", "tel:+84123"},
        {R"({"path":"/tmp/report a.pdf"})", "{\"ok\":null}\n", "/tmp/report a.pdf"},
        {R"({"url":"file:///etc/passwd"})", "{\"error\":\"Not allowed to open url file:///etc/passwd\"}\n", ""},
        {R"x({"url":"javascript:alert(1)"})x", "{\"error\":\"Not allowed to open url javascript:alert(1)\"}\n", ""},
        {R"({})", "{\"error\":\"invalid args for command `opener.open`: expected `url` or `path`\"}\n", ""},
        {R"({"url":5})",
         "{\"error\":\"invalid args `url` for command `opener.open`: invalid type: integer `5`, expected a string\"}\n",
         ""},
    };
    for (const auto& c : cases) {
        // The script appends, so a line left by the case before would be taken for this one's.
        std::filesystem::remove(record);
        const auto r = test::invoke(home, {"opener.open", c.args});
        EXPECT_EQ(r.out, c.out) << c.args;
        // An empty opened marks a refused call: status 1, no waiting below, and nothing recorded.
        EXPECT_EQ(r.status, c.opened.empty() ? 1 : 0) << c.args;
        // The answer comes once the launcher has started, not once it is done.
        for (int i = 0; i < 300 && !c.opened.empty() && test::read_file(record).empty(); ++i) usleep(10000);
        EXPECT_EQ(test::read_file(record), c.opened.empty() ? "" : c.opened + "\n") << c.args;
    }
}

}  // namespace
}  // namespace zarnik
