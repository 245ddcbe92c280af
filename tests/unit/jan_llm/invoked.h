// One command run through zarnik-invoke, its output split into the payloads of one event and
// the answer.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.h"

namespace zarnik::test {

struct Invoked {
    int status = -1;
    std::vector<nlohmann::json> events;  // payloads, in order
    nlohmann::json answer;               // {"ok": ...} or {"error": ...}
    std::string err;                     // the log lines
};

inline Invoked invoke_command(const TempHome& home, const std::string& command, const nlohmann::json& args, const std::string& event) {
    Invoked out;
    const auto r = invoke(home, {command, args.dump()});
    out.status = r.status;
    out.err = r.err;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        auto j = nlohmann::json::parse(line);
        if (j.contains("event")) {
            EXPECT_EQ(j["event"], event);
            out.events.push_back(j["payload"]);
        } else {
            out.answer = j;
        }
    }
    return out;
}

}  // namespace zarnik::test
