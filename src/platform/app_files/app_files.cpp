#include "platform/app_files/app_files.h"

#include <sys/stat.h>

#include <system_error>

#include "platform/fs/paths.h"
#include "platform/fs/safe_file.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace zarnik::app_files {

std::optional<std::filesystem::path> user_folder(const Environment& env) {
    if (!env.home) return std::nullopt;
    return *env.home / USER_FOLDER_NAME;
}

std::filesystem::path user_folder_or_relative(const Environment& env) {
    return fs::home_or_dot(env) / USER_FOLDER_NAME;
}

std::filesystem::path config_path(const Environment& env) { return user_folder_or_relative(env) / CONFIG_NAME; }

std::optional<std::filesystem::path> code_files_folder(const Environment& env) {
    auto folder = user_folder(env);
    if (!folder) return std::nullopt;
    return *folder / "code-files";
}

std::optional<std::filesystem::path> user_iris(const Environment& env) {
    auto folder = user_folder(env);
    if (!folder) return std::nullopt;
    return *folder / "iris";
}

Result<json::Value> read_config(const Environment& env) {
    const auto path = config_path(env);
    auto text = fs::read_regular(path, MAX_CONFIG_BYTES);
    if (!text) {
        if (text.kind() == ErrorKind::too_large)
            log::warn(log::LIB, "{} is larger than 1 MiB: it is not read, and counts as no config",
                      fs::path_text(path));
        return std::move(text).take_error();
    }
    auto parsed = json::parse(*text);
    if (!parsed) return std::move(parsed).take_error();
    if (!parsed->value.is_object()) return fail(ErrorKind::parse, "the config is not a JSON object");
    return std::move(parsed->value);
}

Result<void> create_config_folder(const Environment& env) {
    std::error_code ec;
    std::filesystem::create_directories(config_path(env).parent_path(), ec);
    if (ec) return fail(ErrorKind::os, text::os_error_text(ec.value()), ec.value());
    return {};
}

Result<void> write_config(const Environment& env, const json::Value& object) {
    const std::string body = json::dump_pretty(json::to_ordered(object), 2);
    auto staged = fs::StagedFile::create(config_path(env), S_IRUSR | S_IWUSR);
    if (!staged) return std::move(staged).take_error();
    if (auto w = staged->write(body); !w) return w;
    return staged->commit();
}

std::optional<std::filesystem::path> program_folder(const Environment& env) {
    if (!env.program) return std::nullopt;
    return env.program->parent_path();
}

}  // namespace zarnik::app_files
