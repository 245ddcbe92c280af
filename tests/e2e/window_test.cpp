// The real program under Xvfb, showing local test pages: the initialisation script, the bridge,
// the access rule from another origin and from sub-frames, and the window seen from outside.
#include <sys/stat.h>

#include <map>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "e2e/x_session.h"
#include "fake_server.h"

namespace zarnik::test {
// What a window manager does when the user closes a window: WM_DELETE_WINDOW.
bool request_close(const std::string& display, const std::string& id);
}  // namespace zarnik::test

namespace zarnik::test {
namespace {

using namespace std::chrono_literals;

struct Program {
    TempHome home;
    Xvfb x;
    std::filesystem::path report = home.root() / "report.jsonl";
    PageServer pages{report};
    std::filesystem::path out = home.root() / "zarnik.out";
    std::filesystem::path err = home.root() / "zarnik.err";
    std::optional<Process> proc;

    // Starts the program with the settings file's frontend_url set to `url` (a path on the page
    // server's frontend origin when relative).
    void start(const std::string& url, std::vector<std::pair<std::string, std::string>> env = {},
               bool relative = true) {
        ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
        ASSERT_FALSE(pages.frontend().empty()) << "page server did not start";
        const auto settings = home.root() / "settings.json";
        nlohmann::json s = {{"frontend_url", relative ? pages.frontend() + url : url}};
        write_file(settings, s.dump());
        env.emplace_back("DISPLAY", x.display());
        env.emplace_back("ZARNIK_SETTINGS", settings.string());
        Process::Options o{{std::string(ZARNIK_BIN_DIR) + "/zarnik"}, env, out, err};
        o.base = home.variables();
        proc.emplace(o);
    }

    // A PATH whose xdg-open only appends its argument to `record`, one line each.
    std::pair<std::string, std::string> stand_in_opener(const std::filesystem::path& record) {
        const auto bin = home.root() / "bin";
        write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + record.string() + "\n");
        chmod((bin / "xdg-open").c_str(), 0755);
        return {"PATH", bin.string() + ":/usr/bin:/bin"};
    }

    std::filesystem::path log_file() const { return home.home() / ".local/share/pro.zarnik.desktop/logs/Zarnik.log"; }

    std::map<std::string, std::string> wait_for_report(const std::string& key) {
        wait_until([&] { return pages.reports().count(key) > 0 || (proc && proc->wait(0ms)); }, 45s);
        return pages.reports();
    }
};

std::string window_id(const std::string& display) {
    RunResult r;
    wait_until(
        [&] {
            r = run_shell("DISPLAY=" + display + " xdotool search --onlyvisible --name '^Zarnik$'");
            return r.status == 0 && !r.out.empty();
        },
        20s);
    std::istringstream in(r.out);
    std::string id;
    in >> id;
    return id;
}

int field(const std::string& text, const std::string& label) {
    std::smatch m;
    const std::regex re(label + R"(:\s+(-?\d+))");
    return std::regex_search(text, m, re) ? std::stoi(m[1]) : -1;
}

TEST(WindowE2E, PageBridgeInitScriptAndAccessRule) {
    Program p;
    const auto opened = p.home.root() / "opened.txt";
    p.start("/main.html", {p.stand_in_opener(opened)});
    const auto r = p.wait_for_report("done");
    ASSERT_EQ(r.count("done"), 1u) << "the pages did not finish; program stderr:\n" << read_file(p.err);

    EXPECT_EQ(r.at("main.shell"), "true");
    EXPECT_EQ(r.at("main.errors_empty"), "true");
    EXPECT_EQ(r.at("main.build_info"), R"(ok:{"build":"153","version":"0.1.55"})");
    EXPECT_EQ(r.at("main.case"), "err:Command Get_app_build_info not found");
    EXPECT_EQ(r.at("main.missing"),
              "err:invalid args `msg` for command `jan_debug_log`: command jan_debug_log missing required key msg");
    EXPECT_EQ(r.at("main.log"), "ok:null");
    EXPECT_EQ(r.at("main.after_frames"), "ok:null");
    EXPECT_EQ(r.at("main.collected"), "2");

    // Sub-frames see neither the bridge nor the handler, and cannot reach the page's world.
    for (const char* frame : {"frame.other", "frame.data"}) {
        ASSERT_EQ(r.count(frame), 1u) << frame;
        const auto f = nlohmann::json::parse(r.at(frame));
        EXPECT_EQ(f["zarnik"], "undefined") << frame;
        EXPECT_EQ(f["webkit"], "undefined") << frame;
        EXPECT_EQ(f["shell"], "undefined") << frame;
        EXPECT_EQ(f["parent"], "blocked") << frame;
        EXPECT_EQ(f["parentBridge"], "blocked") << frame;
        EXPECT_EQ(f["handler"], "blocked") << frame;
    }

    // A navigation runs the script again.
    EXPECT_EQ(r.at("second.shell"), "true");
    EXPECT_EQ(r.at("second.errors_empty"), "true");
    EXPECT_EQ(r.at("second.build_info"), R"(ok:{"build":"153","version":"0.1.55"})");

    // Another origin in the main window: refused before anything runs, even for unknown names.
    EXPECT_EQ(r.at("foreign.build_info"), "err:Command get_app_build_info not allowed by ACL");
    EXPECT_EQ(r.at("foreign.log"), "err:Command jan_debug_log not allowed by ACL");
    EXPECT_EQ(r.at("foreign.unknown"), "err:Command no_such_command not allowed by ACL");

    std::string log;
    wait_until(
        [&] {
            log = read_file(p.log_file());
            return log.find("unhandledrejection: unknown") != std::string::npos &&
                   log.find("e2e-boom") != std::string::npos;
        },
        10s);
    EXPECT_NE(log.find("[app_lib::jan_search][INFO] [JS] e2e-log-line\n"), std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[INFO\] \[JS\] \[CRASH\] onerror: [^\n]*e2e-boom @ )" +
                                                  p.pages.frontend() + R"(/main\.html:\d+:\d+ \| stack: )")))
        << log;
    EXPECT_NE(log.find("[INFO] [JS] [CRASH] unhandledrejection: unknown\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("e2e-frame-leak"), std::string::npos) << log;
    EXPECT_EQ(log.find("e2e-foreign-leak"), std::string::npos) << log;
    // Standard output carries the same lines.
    EXPECT_NE(read_file(p.out).find("[JS] e2e-log-line"), std::string::npos);

    // New-window links: the web and mail links reached the desktop's handler, the file one did not.
    wait_until([&] { return read_file(opened).find("mailto:") != std::string::npos; }, 10s);
    const std::string links = read_file(opened);
    EXPECT_NE(links.find("https://example.invalid/from-link\n"), std::string::npos) << links;
    EXPECT_NE(links.find("mailto:someone@example.invalid\n"), std::string::npos) << links;
    EXPECT_EQ(links.find("file:"), std::string::npos) << links;

    // SIGTERM ends the loop the way closing the window does.
    p.proc->signal(SIGTERM);
    EXPECT_EQ(p.proc->wait(10s), std::optional<int>(0));
}

// A page of another origin that sends the window back to the frontend keeps running until the
// frontend's page arrives, though the window's address names the frontend from the redirect on;
// its calls in that time are still refused.
TEST(WindowE2E, ForeignPageLeavingForTheFrontendStaysRefused) {
    Program p;
    p.start("/race-start.html");
    const auto r = p.wait_for_report("landing.build_info");
    ASSERT_EQ(r.count("race.start"), 1u) << "the foreign page did not run; program stderr:\n" << read_file(p.err);
    ASSERT_EQ(r.count("landing.build_info"), 1u) << "the pages did not finish; program stderr:\n" << read_file(p.err);
    EXPECT_EQ(r.at("landing.build_info"), R"(ok:{"build":"153","version":"0.1.55"})");
    EXPECT_EQ(read_file(p.out).find("e2e-race-leak"), std::string::npos);
}

// Arguments nested 100,000 deep: a page of another origin still gets exactly the access rule's
// refusal (its arguments are never read), the frontend gets a failure text, and the window lives
// on and answers the next call of each.
TEST(WindowE2E, DeeplyNestedArgumentsAreAnsweredAndTheWindowLives) {
    Program p;
    p.start("/deep.html");
    const auto r = p.wait_for_report("done");
    ASSERT_EQ(r.count("done"), 1u) << "the pages did not finish; program stderr:\n" << read_file(p.err);
    EXPECT_TRUE(r.at("deep.frontend").starts_with("err:invalid args ")) << r.at("deep.frontend");
    EXPECT_NE(r.at("deep.frontend").find("command `jan_debug_log`: "), std::string::npos) << r.at("deep.frontend");
    EXPECT_EQ(r.at("deep.frontend_next"), R"(ok:{"build":"153","version":"0.1.55"})");
    EXPECT_EQ(r.at("deep.foreign"), "err:Command get_app_build_info not allowed by ACL");
    EXPECT_EQ(r.at("deep.foreign_next"), "err:Command get_app_build_info not allowed by ACL");
    EXPECT_FALSE(p.proc->wait(0ms)) << "the program ended";
}

// window.open() and links for a new window reach the desktop's handler only from the main frame
// of the frontend: not from a sub-frame of another origin inside it, not from a page of another
// origin in the window (50 of each, and a link), not even when that page claims the address the
// way the bridge's own window.open() does.
TEST(WindowE2E, NewWindowsOnlyFromTheMainFrameOfTheFrontend) {
    Program p;
    const auto opened = p.home.root() / "opened.txt";
    p.start("/windows.html", {p.stand_in_opener(opened)});
    const auto r = p.wait_for_report("done");
    ASSERT_EQ(r.count("done"), 1u) << "the pages did not finish; program stderr:\n" << read_file(p.err);
    EXPECT_EQ(r.count("windows.frame"), 1u);
    EXPECT_EQ(r.count("windows.foreign"), 1u);
    // The frontend's own window, asked for last, is the only one that arrives.
    wait_until([&] { return read_file(opened).find("frontend-last") != std::string::npos; }, 10s);
    EXPECT_EQ(read_file(opened), "https://example.invalid/frontend-last\n");
    const std::string log = read_file(p.log_file());
    for (const char* url : {"frame-open-0", "frame-open-49", "frame-link", "foreign-open-0", "foreign-open-49",
                            "foreign-link", "foreign-claimed"})
        EXPECT_NE(log.find(std::string("[app_lib][INFO] Dropped a new window for https://example.invalid/") + url +
                           ": only the main frame of an allowed page may open one\n"),
                  std::string::npos)
            << url << "\n" << log;
}

// A middle-click on a link for a new window (auxclick, not click) and a form sent with GET into a
// new window reach the desktop's handler from the frontend's main frame like a left click does;
// a form sent with POST is dropped (the handler would get its address without its body).
TEST(WindowE2E, MiddleClicksAndFormsForANewWindow) {
    Program p;
    const auto opened = p.home.root() / "opened.txt";
    p.start("/middle.html", {p.stand_in_opener(opened)});
    const auto r = p.wait_for_report("middle.ready");
    ASSERT_EQ(r.count("middle.ready"), 1u) << "the page did not finish; program stderr:\n" << read_file(p.err);
    EXPECT_EQ(r.at("middle.formdata"), "2");  // the browser's own, once per form: none of ours
    const std::string id = window_id(p.x.display());
    ASSERT_FALSE(id.empty());
    const std::string xdo = "DISPLAY=" + p.x.display() + " xdotool mousemove --window " + id;
    EXPECT_EQ(run_shell(xdo + " 100 75 click 2").status, 0);
    wait_until([&] { return read_file(opened).find("middle-blank") != std::string::npos; }, 10s);
    EXPECT_EQ(run_shell(xdo + " 100 275 click 1").status, 0);
    wait_until([&] { return read_file(opened).find("left-blank") != std::string::npos; }, 10s);
    EXPECT_EQ(read_file(opened),
              "https://example.invalid/form-get?q=a+b%26c&r=%C4%91\n"
              "https://example.invalid/middle-blank\n"
              "https://example.invalid/left-blank\n");
    const std::string log = read_file(p.log_file());
    EXPECT_NE(log.find("[app_lib][INFO] Dropped a new window for https://example.invalid/form-post: only the main "
                       "frame of an allowed page may open one\n"),
              std::string::npos)
        << log;
}

TEST(WindowE2E, WindowTitleSizeMinimumAndPosition) {
    Program p;
    // DESKTOP_FRONTEND_URL does not change the page the window opens.
    p.start("/second.html", {{"DESKTOP_FRONTEND_URL", "http://127.0.0.1:9/elsewhere"}});
    const std::string id = window_id(p.x.display());
    ASSERT_FALSE(id.empty()) << read_file(p.err);
    const auto r = p.wait_for_report("second.build_info");
    EXPECT_EQ(r.count("second.build_info"), 1u);

    const auto info = run_shell("DISPLAY=" + p.x.display() + " xwininfo -id " + id);
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(field(info.out, "Width"), 1440) << info.out;
    EXPECT_EQ(field(info.out, "Height"), 900) << info.out;
    // Centred on the 1920 × 1080 screen.
    EXPECT_EQ(field(info.out, "Absolute upper-left X"), (1920 - 1440) / 2) << info.out;
    EXPECT_EQ(field(info.out, "Absolute upper-left Y"), (1080 - 900) / 2) << info.out;

    const auto hints = run_shell("DISPLAY=" + p.x.display() + " xprop -id " + id + " WM_NORMAL_HINTS WM_NAME _NET_WM_ICON | head -c 4000");
    EXPECT_NE(hints.out.find("program specified minimum size: 1024 by 700"), std::string::npos) << hints.out;
    EXPECT_EQ(hints.out.find("program specified maximum size"), std::string::npos) << hints.out;  // resizable
    EXPECT_TRUE(std::regex_search(hints.out, std::regex(R"(WM_NAME\(\w+\) = "Zarnik"\n)"))) << hints.out;
    EXPECT_NE(hints.out.find("Icon (128 x 128)"), std::string::npos) << hints.out.substr(0, 600);

    // Closing the window ends the program.
    ASSERT_TRUE(request_close(p.x.display(), id));
    EXPECT_EQ(p.proc->wait(10s), std::optional<int>(0));
}

// A download cut off by the end of the program, by SIGTERM or by closing the window, leaves no
// partial file behind.
TEST(WindowE2E, EndingDuringADownloadLeavesNoPartialFile) {
    for (const bool close_window : {false, true}) {
        Program p;
        const auto dest = p.home.root() / "models";
        FakeServer hub({"python3", fake_path("model_hub.py"), (p.home.root() / "hub.log").string()});
        const std::string query = "?url=" + hub.url("/stall/m.gguf%3Fsize%3D3000000%26after%3D2000000") +
                                  "&dir=" + dest.string();
        p.start("/download.html" + query);
        const auto r = p.wait_for_report("download.writing");
        ASSERT_EQ(r.count("download.writing"), 1u) << "no download; program stderr:\n" << read_file(p.err);
        ASSERT_EQ(std::distance(std::filesystem::directory_iterator(dest), std::filesystem::directory_iterator()), 1);
        if (close_window) {
            ASSERT_TRUE(request_close(p.x.display(), window_id(p.x.display())));
        } else {
            p.proc->signal(SIGTERM);
        }
        EXPECT_EQ(p.proc->wait(10s), std::optional<int>(0));
        EXPECT_TRUE(std::filesystem::is_empty(dest)) << (close_window ? "closed" : "SIGTERM");
    }
}

// "%XX" for one byte of a query value.
std::string fmt_hex(unsigned char ch) {
    static const char* digits = "0123456789ABCDEF";
    return {'%', digits[ch >> 4], digits[ch & 15]};
}

// The process group of a process of this machine, and whether it is a zombie (-1: no process).
std::pair<pid_t, bool> group_of(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return {-1, false};
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0, pgid = -1;
    fields >> state >> ppid >> pgid;
    return {pgid, state == 'Z'};
}

// A code run cut off by closing the window leaves neither a process of its group nor a file.
TEST(WindowE2E, ClosingTheWindowEndsACodeRun) {
    Program p;
    const auto mark = p.home.root() / "run.pid";
    const std::string code = "echo $$ > " + mark.string() + "; sleep 300; echo done";
    std::string query;
    for (const unsigned char ch : code) query += fmt_hex(ch);
    p.start("/run.html?code=" + query);
    ASSERT_TRUE(wait_until([&] { return !read_file(mark).empty(); }, 45s)) << "no run; program stderr:\n"
                                                                           << read_file(p.err);
    const pid_t leader = std::stoi(read_file(mark));
    ASSERT_EQ(group_of(leader).first, leader);
    ASSERT_TRUE(request_close(p.x.display(), window_id(p.x.display())));
    EXPECT_EQ(p.proc->wait(10s), std::optional<int>(0));
    // Nothing of the group is left: not the shell, not its sleep.
    const auto group_left = [&] {
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            const std::string name = e.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const auto [pgid, zombie] = group_of(std::stoi(name));
            if (pgid == leader && !zombie) return true;
        }
        return false;
    };
    EXPECT_TRUE(wait_until([&] { return !group_left(); }, 3s));
    for (const auto& e : std::filesystem::directory_iterator(p.home.tmp()))
        EXPECT_NE(e.path().filename().string().rfind("zarnik_run_", 0), 0u) << e.path();
}

TEST(WindowE2E, StartFailuresExitWith101) {
    Program p;
    p.start("not a url", {}, false);
    EXPECT_EQ(p.proc->wait(20s), std::optional<int>(101));
    EXPECT_NE(read_file(p.err).find("Failed to setup app: invalid frontend URL `not a url`"), std::string::npos)
        << read_file(p.err);

    // A settings file that is not JSON stops the program before any window.
    write_file(p.home.root() / "broken.json", "{frontend_url:");
    Process::Options broken_run{{std::string(ZARNIK_BIN_DIR) + "/zarnik"},
                                {{"DISPLAY", p.x.display()}, {"ZARNIK_SETTINGS", (p.home.root() / "broken.json").string()}},
                                p.out,
                                p.err};
    broken_run.base = p.home.variables();
    Process broken(broken_run);
    EXPECT_EQ(broken.wait(20s), std::optional<int>(101));
    EXPECT_EQ(read_file(p.err).rfind("error while running Zarnik: ", 0), 0u) << read_file(p.err);

    // No display: the shell cannot be built.
    Process::Options nodisplay_run{{std::string(ZARNIK_BIN_DIR) + "/zarnik"},
                                   {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
                                   p.out,
                                   p.err};
    nodisplay_run.base = p.home.variables();
    Process nodisplay(nodisplay_run);
    EXPECT_EQ(nodisplay.wait(20s), std::optional<int>(101));
    EXPECT_NE(read_file(p.err).find("error while running Zarnik: "), std::string::npos) << read_file(p.err);
}

}  // namespace
}  // namespace zarnik::test
