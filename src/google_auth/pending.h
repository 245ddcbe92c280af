// At most one sign-in may still deliver its outcome: a new sign-in ends the one before it,
// which then closes its listener and delivers nothing. Otherwise an attempt the user left in
// the browser would send the window to the error page two minutes after a later success.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace zarnik::google_auth {

// One sign-in's right to deliver, shared by the pending slot and the attempt's task. Any thread.
class Attempt {
public:
    // Ends the attempt unless it has begun to deliver.
    void end();
    bool ended() const { return m_state.load() == State::ended; }
    // True once, for the task about to deliver; false when the attempt was ended first.
    bool claim_delivery();

private:
    enum class State { pending, ended, delivering };
    std::atomic<State> m_state{State::pending};
};

// The program's pending sign-in. Any thread.
class PendingSignIn {
public:
    // Makes `next` the pending attempt and ends the one before it.
    void replace(std::shared_ptr<Attempt> next);

private:
    std::mutex m_mu;
    std::shared_ptr<Attempt> m_current;
};

}  // namespace zarnik::google_auth
