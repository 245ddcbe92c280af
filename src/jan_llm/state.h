// The engine state: one per process, shared by reference among the engine commands, which run
// on any thread of the runtime.
//
// Each field has its own lock, held only to copy, set or swap the value: never across I/O or a
// wait (a server is taken out of `process` first and killed outside the lock), never two at
// once. The one lock held for long is the load order, which a load or unload holds for its whole
// run; field locks are taken under it one at a time. Status queries and chats never take it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process/child.h"

namespace zarnik::jan_llm {

// A value behind its own mutex. Thread-safe: every member may be called from any thread.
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
    // The value moved out, leaving T{}.
    T take() { return exchange(T{}); }
    // Puts v in and hands back what was there, so the caller releases the old value (a server
    // to kill) after the lock is gone.
    T exchange(T v) {
        std::lock_guard lk(m_mu);
        T out = std::move(m_v);
        m_v = std::move(v);
        return out;
    }
    // Runs f(T&) under the lock; f must be short and must not block.
    template <class F>
    auto with(F&& f) {
        std::lock_guard lk(m_mu);
        return f(m_v);
    }

private:
    mutable std::mutex m_mu;
    T m_v;
};

// Runs loads and unloads one at a time, in the order they were asked for, and lets a later one
// end a load that is still waiting for its server. Thread-safe: every member may be called from
// any thread.
class LoadOrder {
public:
    // One load's or unload's turn; the next one begins when it is released. Used by the thread
    // that began it (superseded() may be asked from any thread).
    class Turn {
    public:
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn();
        // True once a later load or unload has been asked for, or the program is ending.
        bool superseded() const;
        // Sleeps up to d, waking at once when superseded; false when superseded.
        bool pause(std::chrono::milliseconds d) const;

    private:
        friend class LoadOrder;
        Turn(LoadOrder& order, std::uint64_t ticket) : m_order(order), m_ticket(ticket) {}
        LoadOrder& m_order;
        std::uint64_t m_ticket;
    };

    // Asks for a turn: a load still waiting for its server is superseded at once, and the call
    // waits until every turn asked for before it has ended.
    Turn begin();
    // Supersedes every turn, present and future, without waiting (the program is ending).
    void close();
    // How many turns have been asked for so far.
    std::uint64_t asked() const;

private:
    mutable std::mutex m_mu;  // guards the three fields below; held only to read or change them
    mutable std::condition_variable m_cv;
    std::uint64_t m_asked = 0;  // the ticket of the latest turn asked for
    std::uint64_t m_ended = 0;  // every ticket up to this one has ended
    bool m_closed = false;
};

inline constexpr std::string_view KEY_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// 32 symbols of the alphabet, each drawn by rejection sampling from 32-bit random values.
std::string make_api_key();

// Thread-safe: the fields are read and written from any thread through their locks; `api_key`
// never changes.
struct JanLLMState {
    JanLLMState();
    // A state whose per-run key is given (for callers that bring their own, such as tests).
    explicit JanLLMState(std::string key);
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
    LoadOrder load_order;

    // Any thread. Used when the program ends: no load runs from here on (one still waiting for
    // its server kills it), a recorded server is killed and the fields are emptied.
    void shutdown();
};

}  // namespace zarnik::jan_llm
