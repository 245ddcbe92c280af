// Every command the page can call, in one table: its name, whether it runs on the main thread
// or as a task of its own, its argument record (keys exactly as the page sends them) and the
// module function behind it. Each handler hands its arguments to the module and returns what
// the module returns; the table decodes the arguments and writes the answer.
//
// Adding a command: its argument record below (unless the module declares it), one line in
// build_command_table(), and the module's function.
#include "bridge/build_info.h"
#include "bridge/command_table.h"
#include "bridge/shell_commands.h"
#include "code_files_local/store.h"
#include "code_runner/runner.h"
#include "google_auth/google_auth.h"
#include "jan_fs/files.h"
#include "jan_fs/folder_dialog.h"
#include "jan_llm/catalogue.h"
#include "jan_llm/chat.h"
#include "jan_llm/download.h"
#include "jan_llm/hardware.h"
#include "jan_llm/iris.h"
#include "jan_llm/jan_paths.h"
#include "jan_llm/server.h"
#include "jan_llm/status.h"
#include "jan_search/key_store.h"
#include "jan_search/web_search.h"

namespace zarnik::bridge {
namespace {

using json::field;

// Argument records. jan_download_model and jan_iris_generate take the module's own input
// records (jan_llm::DownloadArgs, jan_llm::IrisArgs).

struct OpenArgs {
    // Both keys are optional, so decoding accepts a call that gives neither of them. The choice
    // falls to open_target, which takes url first, then path, and otherwise answers with its own
    // "expected `url` or `path`" text.
    std::optional<std::string> url;
    std::optional<std::string> path;
    static constexpr auto fields = std::tuple{field("url", &OpenArgs::url), field("path", &OpenArgs::path)};
};

// A call without quant decodes to nullopt, which reaches the module unchanged, so the meaning of a
// missing quant is decided there and not here.
struct CheckDefaultModelArgs {
    std::optional<std::string> quant;
    static constexpr auto fields = std::tuple{field("quant", &CheckDefaultModelArgs::quant)};
};

// The page nests the whole record under one "request" key, so a call that sends the inner keys at
// the top level is refused for the missing key "request".
struct LoadModelArgs {
    jan_llm::LoadModelRequest request;
    static constexpr auto fields = std::tuple{field("request", &LoadModelArgs::request)};
};

// The order of `fields` is the order of decoding, and the first failure stops the rest. A call
// lacking both channel and messages is told only about channel. With a valid channel and bad
// messages, make_channel has already run by the time the call is refused.
struct StreamChatArgs {
    ChannelArg channel;
    std::vector<jan_llm::ChatMessagePayload> messages;
    std::optional<std::vector<jan_llm::ToolSchema>> tools;
    std::optional<float> temperature;
    std::optional<std::uint32_t> maxTokens;
    static constexpr auto fields =
        std::tuple{field("channel", &StreamChatArgs::channel), field("messages", &StreamChatArgs::messages),
                   field("tools", &StreamChatArgs::tools), field("temperature", &StreamChatArgs::temperature),
                   field("maxTokens", &StreamChatArgs::maxTokens)};
};

struct ListFilesArgs {
    std::string folderPath;
    // The initialiser only gives the empty record a defined value; it does not make the key
    // optional. A bool is not an optional type, so a call without "recursive" answers "missing
    // required key recursive" instead of listing one level.
    bool recursive = false;
    static constexpr auto fields =
        std::tuple{field("folderPath", &ListFilesArgs::folderPath), field("recursive", &ListFilesArgs::recursive)};
};

// Shared by jan_read_file and jan_read_file_base64, so a change to the key affects both.
// jan_open_file takes "path" instead, which is why PathArgs is a record of its own.
struct FilePathArgs {
    std::string filePath;
    static constexpr auto fields = std::tuple{field("filePath", &FilePathArgs::filePath)};
};

struct PathArgs {
    std::string path;
    static constexpr auto fields = std::tuple{field("path", &PathArgs::path)};
};

struct DebugLogArgs {
    std::string msg;
    static constexpr auto fields = std::tuple{field("msg", &DebugLogArgs::msg)};
};

struct SetKeyArgs {
    std::string key;
    static constexpr auto fields = std::tuple{field("key", &SetKeyArgs::key)};
};

struct WebSearchArgs {
    std::string query;
    std::optional<std::uint64_t> numResults;
    static constexpr auto fields =
        std::tuple{field("query", &WebSearchArgs::query), field("numResults", &WebSearchArgs::numResults)};
};

// Shared by the commands that read and delete a local code file; a field added for one of them
// would become an argument of the other as well.
struct IdArgs {
    std::string id;
    static constexpr auto fields = std::tuple{field("id", &IdArgs::id)};
};

// Like LoadModelArgs, this wraps the module's own request type under a single key, here "req", so
// its inner keys are declared with the module.
struct SaveArgs {
    code_files_local::SaveLocalFileRequest req;
    static constexpr auto fields = std::tuple{field("req", &SaveArgs::req)};
};

struct RenameArgs {
    std::string id;
    std::string newName;
    static constexpr auto fields = std::tuple{field("id", &RenameArgs::id), field("newName", &RenameArgs::newName)};
};

struct RunArgs {
    std::string language;
    std::string code;
    static constexpr auto fields = std::tuple{field("language", &RunArgs::language), field("code", &RunArgs::code)};
};

}  // namespace

// Fills the table from one thread, then lets check() decide whether it may be used. A repeated
// name does not stop the filling: add() keeps the first entry and remembers the name, so the
// failure shows only at the end, and no table is returned.
Result<CommandTable> build_command_table() {
    namespace llm = jan_llm;
    namespace cf = code_files_local;
    // A body marked main runs inside dispatch() and holds the main thread until it returns, so
    // work that waits on the network, a dialog or a child process belongs under task.
    constexpr Run main = Run::main_thread;
    constexpr Run task = Run::task;
    // The handlers below capture nothing, so they keep no state between calls. Several tasks may
    // run the same handler at once, and whatever they share is reached through CallEnv.
    CommandTable t;
    // clang-format off
    // The shell's own commands.
    t.add<NoArgs>("get_app_build_info", main, [](NoArgs, CallEnv&) { return app_build_info(); });
    // Runs as a task because the check blocks for its network work. It answers an object even when
    // nothing is newer, whereas updater.check answers null in that case.
    t.add<NoArgs>("check_for_updates", task, [](NoArgs, CallEnv& e) { return check_for_updates(e.app.settings(), e.app.environment()); });
    t.add<NoArgs>("updater.check", task, [](NoArgs, CallEnv& e) { return updater_check(e.app.settings(), e.app.environment()); });
    t.add<NoArgs>("updater.download", task, [](NoArgs, CallEnv& e) { return updater_download(e.app.settings(), e.app.environment()); });
    t.add<NoArgs>("updater.install", task, [](NoArgs, CallEnv& e) { return updater_install(e.app.settings(), e.app.environment()); });
    t.add<NoArgs>("updater.download_and_install", task, [](NoArgs, CallEnv& e) { return updater_download_and_install(e.app.settings(), e.app.environment()); });
    // The handler passes both optionals on as they came; open_target chooses between them and
    // refuses a call that has neither.
    t.add<OpenArgs>("opener.open", task, [](OpenArgs a, CallEnv& e) { return open_target(a.url, a.path, e.app.environment()); });

    // Engine: state, discovery, server and chat, downloads and images.
    t.add<NoArgs>("jan_get_status", task, [](NoArgs, CallEnv& e) { return llm::get_status(e.state); });
    t.add<NoArgs>("jan_detect_hardware", task, [](NoArgs, CallEnv& e) { return llm::detect_hardware(e.app.environment()); });
    t.add<NoArgs>("jan_find_paths", task, [](NoArgs, CallEnv& e) { return llm::resolve_jan_paths(e.app.environment()); });
    t.add<NoArgs>("jan_list_models", task, [](NoArgs, CallEnv& e) { return llm::list_models(e.app.environment()); });
    t.add<NoArgs>("jan_list_nano_quants", task, [](NoArgs, CallEnv& e) { return llm::list_nano_quants(e.app.settings(), e.app.environment()); });
    t.add<CheckDefaultModelArgs>("jan_check_default_model", task, [](CheckDefaultModelArgs a, CallEnv& e) { return llm::check_default_model(a.quant, e.app.environment()); });
    // The website address comes from the installation settings and not from the request, so the
    // page has no argument that changes it.
    t.add<LoadModelArgs>("jan_load_model", task, [](LoadModelArgs a, CallEnv& e) { return llm::load_model(e.state, a.request, e.app.settings().jan_website, e.app.environment()); });
    // There is no return here on purpose of the answer: the lambda is void, so add() answers null
    // once unload_model has come back. Adding a return would send the module's own result to the
    // page instead.
    t.add<NoArgs>("jan_unload_model", task, [](NoArgs, CallEnv& e) { llm::unload_model(e.state); });
    t.add<StreamChatArgs>("jan_stream_chat", task, [](StreamChatArgs a, CallEnv& e) {
        // stream_chat gets a bare pointer, and the shared_ptr inside `a` is what keeps the channel
        // alive until it returns. Moving messages and tools out leaves that member untouched. The
        // braces fill ChatRequest by position, so these four values must stay in the order in
        // which it declares its fields.
        return llm::stream_chat(e.state, a.channel.channel.get(),
                                llm::ChatRequest{std::move(a.messages), std::move(a.tools), a.temperature, a.maxTokens});
    });
    // Takes the whole app handle, where most engine commands above need only its environment or
    // settings. The record is the module's own, so its keys are declared there.
    t.add<llm::DownloadArgs>("jan_download_model", task, [](llm::DownloadArgs a, CallEnv& e) { return llm::download_model(a, e.app); });
    // The record is moved into the module, so `a` must not be read after this call.
    t.add<llm::IrisArgs>("jan_iris_generate", task, [](llm::IrisArgs a, CallEnv& e) { return llm::iris_generate(std::move(a), e.app); });

    // Files and documents.
    t.add<ListFilesArgs>("jan_list_files", task, [](ListFilesArgs a, CallEnv&) { return jan_fs::list_files(a.folderPath, a.recursive); });
    t.add<FilePathArgs>("jan_read_file", task, [](FilePathArgs a, CallEnv& e) { return jan_fs::read_file(a.filePath, e.app.environment()); });
    t.add<FilePathArgs>("jan_read_file_base64", task, [](FilePathArgs a, CallEnv&) { return jan_fs::read_file_base64(a.filePath); });
    // Runs on the main thread, so the page's answer, success or failure, is given before
    // dispatch() returns.
    t.add<PathArgs>("jan_open_file", main, [](PathArgs a, CallEnv& e) { return jan_fs::open_file(a.path, e.app.environment()); });
    // A task, so that the main thread is not held while the dialog waits for the user.
    t.add<NoArgs>("jan_open_folder_dialog", task, [](NoArgs, CallEnv& e) { return jan_fs::open_folder_dialog(e.app.environment()); });

    // Web search, its key and the page's debug log.
    t.add<WebSearchArgs>("jan_web_search", task, [](WebSearchArgs a, CallEnv& e) {
        // The endpoint is read from the settings on each call, and the page supplies only the
        // query and the result count. The target is a local that outlives the search, because
        // web_search returns before it goes out of scope.
        const jan_search::SearchTarget target{.endpoint = e.app.settings().serper_endpoint};
        return jan_search::web_search(a.query, a.numResults, target, e.app.environment());
    });
    t.add<SetKeyArgs>("jan_set_serper_key", task, [](SetKeyArgs a, CallEnv& e) { return jan_search::set_serper_key(a.key, e.app.environment()); });
    t.add<NoArgs>("jan_get_serper_key_status", task, [](NoArgs, CallEnv& e) { return jan_search::get_serper_key_status(e.app.environment()); });
    // debug_log returns nothing, so the page receives null. The page's error logger calls this
    // command by name with the key "msg"; renaming either one means changing the initialisation
    // script too.
    t.add<DebugLogArgs>("jan_debug_log", main, [](DebugLogArgs a, CallEnv&) { debug_log(a.msg); });

    // Code files and native runs.
    t.add<NoArgs>("list_local_code_files", task, [](NoArgs, CallEnv& e) { return cf::list_files(e.app.environment()); });
    // The page names a file by its id and not by a path; the module resolves it using the
    // environment.
    t.add<IdArgs>("read_local_code_file", task, [](IdArgs a, CallEnv& e) { return cf::read_file(a.id, e.app.environment()); });
    t.add<SaveArgs>("save_local_code_file", task, [](SaveArgs a, CallEnv& e) { return cf::save_file(a.req, e.app.environment()); });
    t.add<RenameArgs>("rename_local_code_file", task, [](RenameArgs a, CallEnv& e) { return cf::rename_file(a.id, a.newName, e.app.environment()); });
    t.add<IdArgs>("delete_local_code_file", task, [](IdArgs a, CallEnv& e) { return cf::delete_file(a.id, e.app.environment()); });
    t.add<NoArgs>("get_local_code_files_dir", main, [](NoArgs, CallEnv& e) { return cf::dir_text(e.app.environment()); });
    // A task, because the program's code may run for a long time, and other commands must still be
    // answered meanwhile.
    t.add<RunArgs>("run_native_code", task, [](RunArgs a, CallEnv& e) { return code_runner::run_native_code(a.language, a.code, e.app.environment()); });
    t.add<NoArgs>("check_native_runtimes", task, [](NoArgs, CallEnv& e) { return code_runner::check_native_runtimes(e.app.environment()); });

    // Google sign-in.
    t.add<NoArgs>("open_google_auth", task, [](NoArgs, CallEnv& e) { return google_auth::open_google_auth(e.app); });
    // clang-format on
    if (auto ok = t.check(); !ok) return std::move(ok).take_error();
    // Reached only when every name was distinct.
    return t;
}

}  // namespace zarnik::bridge
