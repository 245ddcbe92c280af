#include "jan_llm/status.h"

namespace zarnik::jan_llm {

JanStatus get_status(JanLLMState& state) {
    const auto port = state.port.get();
    const auto model = state.model_id.get();
    return JanStatus{port.has_value(), model.value_or(""), port.value_or(0)};
}

}  // namespace zarnik::jan_llm
