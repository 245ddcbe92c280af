// A channel that keeps every message in its compact JSON form.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/app/app_handle.h"

namespace zarnik::test {

class RecordingChannel : public Channel {
public:
    void send(const json::Json& m) override {
        std::lock_guard lk(mu);
        messages.push_back(json::dump(m));
    }
    std::vector<std::string> all() {
        std::lock_guard lk(mu);
        return messages;
    }
    std::mutex mu;
    std::vector<std::string> messages;
};

}  // namespace zarnik::test
