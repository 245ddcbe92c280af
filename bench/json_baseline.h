// The program's JSON parsers as they were before the one reader, for comparison only.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.h"

namespace zarnik::bench::baseline {

struct Parsed {
    json::Value value;
    std::map<const void*, std::set<std::string>> dups;  // by the address of each object
};

// nlohmann's SAX parser building the value and noting duplicate keys.
Result<Parsed> nlohmann_sax(std::string_view text);

// The position-keeping reader: a span for every value, by its address.
struct Located {
    struct Span {
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    Parsed parsed;
    Span root;
    std::map<const void*, Span> spans;
    std::map<std::pair<const void*, std::string>, std::size_t> dup_key_ends;
    std::vector<std::size_t> line_starts;
    std::string at(std::size_t offset) const;
};
Result<Located> parse_located(std::string_view text);

}  // namespace zarnik::bench::baseline
