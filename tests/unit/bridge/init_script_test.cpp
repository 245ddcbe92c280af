// The initialisation script run by node in a bare global object that stands in for the page:
// what it collects, what it forwards, the texts it builds, and that a failing bridge is ignored.
#include <gtest/gtest.h>

#include "bridge/init_script.h"
#include "platform/json/json.h"
#include "test_support.h"

namespace zarnik {
namespace {

// Each scene runs the script in a fresh global, then prints one JSON line of what it saw.
const char* const HARNESS = R"JS(
const vm = require('vm');
const script = require('fs').readFileSync(process.argv[2], 'utf8');
let unhandled = 0;
process.on('unhandledRejection', function () { unhandled++; });
function scene(bridge, act) {
  const listeners = {};
  const g = { console: { log: function (m) { g.logged.push(m); } }, logged: [],
              addEventListener: function (n, f) { (listeners[n] = listeners[n] || []).push(f); } };
  g.window = g;
  if (bridge) g.__ZARNIK__ = bridge;
  vm.createContext(g);
  vm.runInContext(script, g);
  const fire = function (name, ev) { (listeners[name] || []).forEach(function (f) { f(ev); }); };
  const out = act(g, fire) || {};
  out.flag = g.__DESKTOP_SHELL__;
  out.errors = Array.from(g.__ZARNIK_ERRORS__);
  out.console = g.logged;
  return out;
}
const calls = [];
const rejecting = { invoke: function (cmd, args) { calls.push([cmd, args]); return Promise.reject('refused'); } };
const throwing = { invoke: function () { throw new Error('no bridge today'); } };
const r = {};
r.nobridge = scene(null, function (g) {
  return { answer: g.onerror('boom', 'https://f.example/a.js', 3, 14, { stack: 'at a' }) };
});
r.forwarded = scene(rejecting, function (g, fire) {
  g.onerror('no stack', 's.js', 1, 2, new (function E() { this.stack = ''; })());
  g.onerror('no error', 's.js', 5, 6, null);
  [undefined, null, 0, false, ''].forEach(function (reason) { fire('unhandledrejection', { reason: reason }); });
  fire('unhandledrejection', { reason: { message: 'm', stack: 'st' } });
  fire('unhandledrejection', { reason: { message: 'only message' } });
  fire('unhandledrejection', { reason: 'plain text' });
  fire('unhandledrejection', { reason: 42 });
});
r.thrown = scene(throwing, function (g) { g._zarnikLogErr('kept anyway'); });
setTimeout(function () {
  r.calls = calls;
  r.unhandled = unhandled;
  console.log(JSON.stringify(r));
}, 50);
)JS";

std::vector<std::string> texts(const json::Value& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.get<std::string>());
    return out;
}

TEST(InitScript, CollectsForwardsAndIgnoresBridgeFailures) {
    test::TempHome home;
    const auto script = home.root() / "init.js";
    const auto harness = home.root() / "harness.js";
    test::write_file(script, bridge::INIT_SCRIPT);
    test::write_file(harness, HARNESS);
    const auto run = test::run_shell("node " + harness.string() + " " + script.string());
    ASSERT_EQ(run.status, 0) << run.err;
    const auto parsed = json::parse(run.out);
    ASSERT_TRUE(parsed.ok()) << run.out;
    const json::Value& r = parsed->value;
    const std::vector<std::string> console{"[Zarnik Desktop] v0.1.10 error-logger active"};

    // Without the bridge: collected only; the handler lets the web view report the error too.
    EXPECT_EQ(r["nobridge"]["answer"], false);
    EXPECT_EQ(r["nobridge"]["flag"], true);
    EXPECT_EQ(texts(r["nobridge"]["errors"]),
              std::vector<std::string>{"onerror: boom @ https://f.example/a.js:3:14 | stack: at a"});
    EXPECT_EQ(texts(r["nobridge"]["console"]), console);

    const std::vector<std::string> forwarded{
        "onerror: no stack @ s.js:1:2 | stack: none",  "onerror: no error @ s.js:5:6 | stack: none",
        "unhandledrejection: unknown",                 "unhandledrejection: unknown",
        "unhandledrejection: unknown",                 "unhandledrejection: unknown",
        "unhandledrejection: unknown",                 "unhandledrejection: m stack:st",
        "unhandledrejection: only message stack:",     "unhandledrejection: plain text",
        "unhandledrejection: 42"};
    EXPECT_EQ(texts(r["forwarded"]["errors"]), forwarded);
    // Each one went to jan_debug_log behind "[CRASH] "; the refusals went nowhere.
    std::vector<std::string> sent;
    for (const auto& c : r["calls"]) {
        EXPECT_EQ(c[0], "jan_debug_log");
        EXPECT_EQ(c[1].size(), 1u);
        sent.push_back(c[1]["msg"].get<std::string>());
    }
    std::vector<std::string> crash;
    for (const auto& f : forwarded) crash.push_back("[CRASH] " + f);
    EXPECT_EQ(sent, crash);
    EXPECT_EQ(r["unhandled"], 0);

    // A bridge that throws at once: the text is still collected, and nothing escapes.
    EXPECT_EQ(texts(r["thrown"]["errors"]), std::vector<std::string>{"kept anyway"});
}

}  // namespace
}  // namespace zarnik
