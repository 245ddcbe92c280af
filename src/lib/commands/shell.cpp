#include "lib/build_info.h"
#include "lib/commands/registry.h"
#include "lib/links.h"
#include "platform/opener/opener.h"
#include "platform/updater/updater.h"

namespace zarnik::lib {
namespace {

Result<updater::Updater> make_updater(CallEnv& env) {
    auto u = updater::Updater::from_settings(env.app.settings(), kVersion);
    if (!u) return fail(fmt::format("Updater unavailable: {}", u.error()));
    return u;
}

Answer check_for_updates(NoArgs, CallEnv& env) {
    auto u = make_updater(env);
    if (!u) return std::move(u).take_error();
    auto rel = u->check();
    if (!rel) return fail(fmt::format("Update check failed: {}", rel.error()));
    json::Value out = json::Value::object();
    out["available"] = rel->has_value();
    if (*rel) {
        out["body"] = (*rel)->notes ? json::Value((*rel)->notes.value()) : json::Value(nullptr);
        out["currentVersion"] = kVersion;
        out["version"] = (*rel)->version;
    }
    return json::to_ordered(out);
}

// The updater's own commands for the page: null when nothing is newer, else the release.
Answer updater_check(NoArgs, CallEnv& env) {
    auto u = make_updater(env);
    if (!u) return std::move(u).take_error();
    auto rel = u->check();
    if (!rel) return fail(fmt::format("Update check failed: {}", rel.error()));
    if (!*rel) return json::Json(nullptr);
    json::Value out = json::Value::object();
    out["body"] = (*rel)->notes ? json::Value((*rel)->notes.value()) : json::Value(nullptr);
    out["currentVersion"] = kVersion;
    out["date"] = (*rel)->pub_date ? json::Value((*rel)->pub_date.value()) : json::Value(nullptr);
    out["version"] = (*rel)->version;
    return json::to_ordered(out);
}

json::Json version_answer(const std::string& version) {
    json::Json out = json::Json::object();
    out["version"] = version;
    return out;
}

struct OpenArgs {
    std::optional<std::string> url;
    std::optional<std::string> path;
    static constexpr auto fields = std::tuple{json::field("url", &OpenArgs::url), json::field("path", &OpenArgs::path)};
};
}  // namespace

void add_shell_commands(CommandTable& t) {
    t.add<NoArgs>("get_app_build_info", Run::main_thread,
                  [](NoArgs, CallEnv&) -> Answer { return app_build_info(); });

    t.add<NoArgs>("check_for_updates", Run::task, check_for_updates);
    t.add<NoArgs>("updater.check", Run::task, updater_check);
    t.add<NoArgs>("updater.download", Run::task, [](NoArgs, CallEnv& env) -> Answer {
        auto u = make_updater(env);
        if (!u) return std::move(u).take_error();
        auto rel = u->download();
        if (!rel) return std::move(rel).take_error();
        return version_answer(rel->version);
    });
    t.add<NoArgs>("updater.install", Run::task, [](NoArgs, CallEnv& env) -> Answer {
        auto u = make_updater(env);
        if (!u) return std::move(u).take_error();
        auto v = u->install(updater::install_target());
        if (!v) return std::move(v).take_error();
        return version_answer(*v);
    });
    t.add<NoArgs>("updater.download_and_install", Run::task, [](NoArgs, CallEnv& env) -> Answer {
        auto u = make_updater(env);
        if (!u) return std::move(u).take_error();
        auto rel = u->download_and_install(updater::install_target());
        if (!rel) return std::move(rel).take_error();
        return version_answer(rel->version);
    });
    // The shell's own opener: a web, mail or phone link, or a file or folder.
    t.add<OpenArgs>("opener.open", Run::task, [](OpenArgs a, CallEnv&) -> Answer {
        if (a.url) return to_answer(open_link(*a.url));
        if (a.path) return to_answer(opener::open(*a.path));
        return fail("invalid args for command `opener.open`: expected `url` or `path`");
    });
}

}  // namespace zarnik::lib
