// The life of the one llama-server child: load (stop, port, settings, start, health wait,
// stores), unload, and the port probe.
#pragma once

#include <cstdint>
#include <string>

#include "jan_llm/health.h"
#include "jan_llm/records.h"
#include "jan_llm/state.h"
#include "platform/core/result.h"
#include "platform/env/environment.h"
#include "platform/fs/safe_file.h"

namespace zarnik::jan_llm {

// Any thread; blocks up to the health limit. Holds a turn of the state's load order from the stop
// to the last store, so overlapping loads and unloads run one after another, in the order they
// were asked for. A later load or unload (or the program's end) replaces this one: a load
// replaced before it started its server answers at once, one whose server is starting kills it;
// either answers LOAD_CANCELLED_TEXT (ErrorKind::cancelled). Answers the port.
// jan_website goes into the text for a missing server program; the environment gives the folders
// searched and the temporary folder of the server's error output.
Result<std::uint16_t> load_model(JanLLMState& state, const LoadModelRequest& req, const std::string& jan_website,
                                 const Environment& env, const HealthLimits& health = {});

// Any thread. Stops the server (in its turn of the load order, which ends a load still waiting
// for its server) and logs "llama-server stopped".
void unload_model(JanLLMState& state);

// Takes the recorded server out of the state, kills and reaps it outside the lock, then empties
// the other four fields one lock at a time. The caller holds a turn of the load order.
void stop_server(JanLLMState& state);

// A TCP listener on 127.0.0.1 at a port the system chose; closed when released.
struct PortProbe {
    fs::UniqueFd fd;
    std::uint16_t port = 0;
};
// Failure: the system's error text.
Result<PortProbe> find_free_port();

}  // namespace zarnik::jan_llm
