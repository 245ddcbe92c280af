#pragma once

#include "jan_llm/records.h"
#include "jan_llm/state.h"

namespace zarnik::jan_llm {

// Any thread; never waits for a load. Read from the state alone (port, then model, each under its
// own lock); the server is not asked. Never fails.
JanStatus get_status(JanLLMState& state);

}  // namespace zarnik::jan_llm
