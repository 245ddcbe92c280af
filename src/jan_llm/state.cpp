#include "jan_llm/state.h"

#include "platform/crypto/random.h"

namespace zarnik::jan_llm {

std::string make_api_key() {
    std::string key;
    key.reserve(32);
    while (key.size() < 32) {
        const std::uint32_t v = crypto::random_u32();
        if (v > 0xF7FFFFFFu) continue;  // 62 * 2^26 - 1: keeps every symbol equally likely
        key.push_back(kKeyAlphabet[v >> 26]);
    }
    return key;
}

JanLLMState::JanLLMState() : api_key(make_api_key()) {}

JanLLMState::~JanLLMState() { shutdown(); }

void JanLLMState::shutdown() {
    auto child = process.take();
    child.reset();  // kills and reaps
    port.set(std::nullopt);
    model_id.set(std::nullopt);
    stderr_log.set(std::nullopt);
    cpu_only.set(false);
}

}  // namespace zarnik::jan_llm
