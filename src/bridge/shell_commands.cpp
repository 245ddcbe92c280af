/*
 * Carries out the updater, opener and debug log commands. Each update command builds a fresh
 * updater from the settings, runs one operation and shapes the outcome as JSON; nothing is kept
 * here between calls, so a download hands no object on to a later install.
 */
#include "bridge/shell_commands.h"

#include <fmt/format.h>

#include "bridge/build_info.h"
#include "bridge/links.h"
#include "platform/log/log.h"
#include "platform/opener/opener.h"
#include "platform/updater/updater.h"

namespace zarnik::bridge {
namespace {

Result<updater::Updater> make_updater(const Settings& settings, const Environment& env) {
    auto u = updater::Updater::from_settings(settings, env, VERSION);
    // Failures here share one prefix, so the page can tell an updater that could not be set up
    // from a check that failed.
    if (!u) return fail(fmt::format("Updater unavailable: {}", u.error()));
    return u;
}

json::Json version_answer(const std::string& version) {
    json::Json out = json::Json::object();
    out["version"] = version;
    return out;
}

}  // namespace

Result<json::Json> check_for_updates(const Settings& settings, const Environment& env) {
    auto u = make_updater(settings, env);
    if (!u) return std::move(u).take_error();
    auto rel = u->check();
    // Two tests follow one another: `rel` itself says whether the check worked, and the optional
    // inside it says whether there is a release.
    if (!rel) return fail(fmt::format("Update check failed: {}", rel.error()));
    json::Value out = json::Value::object();
    // With no release this is the only key; the others are added below only when there is a
    // version to describe.
    out["available"] = rel->has_value();
    if (*rel) {
        // Missing notes become an explicit null, so the key is present whenever a release is.
        out["body"] = (*rel)->notes ? json::Value((*rel)->notes.value()) : json::Value(nullptr);
        out["currentVersion"] = VERSION;
        out["version"] = (*rel)->version;
    }
    return json::to_ordered(out);
}

Result<json::Json> updater_check(const Settings& settings, const Environment& env) {
    auto u = make_updater(settings, env);
    if (!u) return std::move(u).take_error();
    auto rel = u->check();
    if (!rel) return fail(fmt::format("Update check failed: {}", rel.error()));
    // Nothing newer is a success with a null answer, not an error.
    if (!*rel) return json::Json(nullptr);
    json::Value out = json::Value::object();
    out["body"] = (*rel)->notes ? json::Value((*rel)->notes.value()) : json::Value(nullptr);
    out["currentVersion"] = VERSION;
    out["date"] = (*rel)->pub_date ? json::Value((*rel)->pub_date.value()) : json::Value(nullptr);
    out["version"] = (*rel)->version;
    return json::to_ordered(out);
}

Result<json::Json> updater_download(const Settings& settings, const Environment& env) {
    auto u = make_updater(settings, env);
    if (!u) return std::move(u).take_error();
    auto rel = u->download();
    // The updater's own error text goes to the page without a prefix, unlike a failed check.
    if (!rel) return std::move(rel).take_error();
    return version_answer(rel->version);
}

Result<json::Json> updater_install(const Settings& settings, const Environment& env) {
    auto u = make_updater(settings, env);
    if (!u) return std::move(u).take_error();
    // The install target is worked out from the environment at the time of the call.
    auto v = u->install(updater::install_target(env));
    if (!v) return std::move(v).take_error();
    return version_answer(*v);
}

Result<json::Json> updater_download_and_install(const Settings& settings, const Environment& env) {
    auto u = make_updater(settings, env);
    if (!u) return std::move(u).take_error();
    auto rel = u->download_and_install(updater::install_target(env));
    if (!rel) return std::move(rel).take_error();
    return version_answer(rel->version);
}

Result<void> open_target(const std::optional<std::string>& url, const std::optional<std::string>& path,
                         const Environment& env) {
    // A given url decides the outcome: if its scheme is refused, the call fails even when a path
    // was also sent.
    if (url) return open_link(*url, env);
    if (path) return opener::open(*path, env);
    return fail("invalid args for command `opener.open`: expected `url` or `path`");
}

// The message is an argument and not the format string, so braces in the page's text are logged as
// they are.
void debug_log(std::string_view msg) { log::info(log::JAN_SEARCH, "[JS] {}", msg); }

}  // namespace zarnik::bridge
