#include "lib/startup.h"

#include "platform/fs/paths.h"

namespace zarnik::lib {

Result<Settings> prepare_process(log::Console console) {
    log::init(log::Config{console, fs::log_file(), log::Level::Info, log::kMaxFileBytes});
    return Settings::load();
}

}  // namespace zarnik::lib
