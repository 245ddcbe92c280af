// The engine state: one per process, shared by reference among the engine commands.
// Each field has its own lock, held only to copy or set the value, never across I/O, never two
// at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process/child.h"

namespace zarnik::jan_llm {

template <class T>
class Locked {
public:
    explicit Locked(T v = T{}) : m_v(std::move(v)) {}
    T get() const {
        std::lock_guard lk(m_mu);
        return m_v;
    }
    void set(T v) {
        std::lock_guard lk(m_mu);
        m_v = std::move(v);
    }
    T take() {
        std::lock_guard lk(m_mu);
        T out = std::move(m_v);
        m_v = T{};
        return out;
    }
    // Runs f(T&) under the lock.
    template <class F>
    auto with(F&& f) {
        std::lock_guard lk(m_mu);
        return f(m_v);
    }

private:
    mutable std::mutex m_mu;
    T m_v;
};

inline constexpr std::string_view kKeyAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// 32 symbols of the alphabet, each drawn by rejection sampling from 32-bit random values.
std::string make_api_key();

struct JanLLMState {
    JanLLMState();
    static std::unique_ptr<JanLLMState> create() { return std::make_unique<JanLLMState>(); }
    // Kills a recorded server.
    ~JanLLMState();

    Locked<std::unique_ptr<process::Child>> process;
    Locked<std::optional<std::uint16_t>> port;
    Locked<std::optional<std::string>> model_id;
    const std::string api_key;
    Locked<std::optional<std::filesystem::path>> stderr_log;
    Locked<bool> cpu_only{false};

    // Orders overlapping loads and unloads, so the five fields always describe one server.
    // Status queries and chats never take it.
    std::mutex load_order;

    // Any thread. Ends a recorded server and empties the fields; used when the program ends.
    void shutdown();
};

}  // namespace zarnik::jan_llm
