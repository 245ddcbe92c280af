#include "jan_llm/state.h"

#include "platform/crypto/random.h"

namespace zarnik::jan_llm {

std::string make_api_key() {
    std::string key;
    key.reserve(32);
    while (key.size() < 32) {
        const std::uint32_t v = crypto::random_u32();
        if (v > 0xF7FFFFFFu) continue;  // 62 * 2^26 - 1: keeps every symbol equally likely
        key.push_back(KEY_ALPHABET[v >> 26]);
    }
    return key;
}

LoadOrder::Turn LoadOrder::begin() {
    std::unique_lock lk(m_mu);
    const std::uint64_t ticket = ++m_asked;
    m_cv.notify_all();  // a turn pausing in its health wait sees it is superseded
    m_cv.wait(lk, [&] { return m_ended == ticket - 1; });
    return Turn(*this, ticket);
}

void LoadOrder::close() {
    std::lock_guard lk(m_mu);
    m_closed = true;
    m_cv.notify_all();
}

std::uint64_t LoadOrder::asked() const {
    std::lock_guard lk(m_mu);
    return m_asked;
}

LoadOrder::Turn::~Turn() {
    std::lock_guard lk(m_order.m_mu);
    m_order.m_ended = m_ticket;
    m_order.m_cv.notify_all();
}

bool LoadOrder::Turn::superseded() const {
    std::lock_guard lk(m_order.m_mu);
    return m_order.m_closed || m_order.m_asked != m_ticket;
}

bool LoadOrder::Turn::pause(std::chrono::milliseconds d) const {
    std::unique_lock lk(m_order.m_mu);
    return !m_order.m_cv.wait_for(lk, d, [&] { return m_order.m_closed || m_order.m_asked != m_ticket; });
}

JanLLMState::JanLLMState() : api_key(make_api_key()) {}

JanLLMState::JanLLMState(std::string key) : api_key(std::move(key)) {}

JanLLMState::~JanLLMState() { shutdown(); }

void JanLLMState::shutdown() {
    load_order.close();
    process.take().reset();  // kills and reaps, outside the lock
    port.set(std::nullopt);
    model_id.set(std::nullopt);
    stderr_log.set(std::nullopt);
    cpu_only.set(false);
}

}  // namespace zarnik::jan_llm
