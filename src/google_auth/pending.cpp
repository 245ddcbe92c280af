/*
 * Ending and delivering race for one atomic state: whichever moves it out of pending first wins,
 * and the other changes nothing.
 */
#include "google_auth/pending.h"

#include <utility>

namespace zarnik::google_auth {

void Attempt::end() {
    State expected = State::pending;
    m_state.compare_exchange_strong(expected, State::ended);
}

bool Attempt::claim_delivery() {
    State expected = State::pending;
    return m_state.compare_exchange_strong(expected, State::delivering);
}

void PendingSignIn::replace(std::shared_ptr<Attempt> next) {
    std::shared_ptr<Attempt> before;
    {
        std::lock_guard lk(m_mu);
        before = std::exchange(m_current, std::move(next));
    }
    // Null on the first call, when no earlier attempt exists.
    if (before) before->end();
}

}  // namespace zarnik::google_auth
