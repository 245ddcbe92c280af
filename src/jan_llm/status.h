#pragma once

#include "jan_llm/records.h"
#include "jan_llm/state.h"

namespace zarnik::jan_llm {

// Read from the state alone; the server is not asked. Never fails.
JanStatus get_status(JanLLMState& state);

}  // namespace zarnik::jan_llm
