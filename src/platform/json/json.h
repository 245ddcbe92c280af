// JSON values, parsing and writing.
//
// Two key-order rules: records go out with their fields in declaration order (`Json`, an
// insertion-ordered object), values assembled at run time go out with their keys in ascending
// byte order at every depth (`Value`, a sorted object). Converting a `Value` into a `Json`
// keeps its sorted order.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.h"

namespace zarnik::json {

using Json = nlohmann::ordered_json;
using Value = nlohmann::json;

// Compact form; invalid UTF-8 in strings is replaced by U+FFFD, non-ASCII is not escaped.
std::string dump(const Json& j);
std::string dump(const Value& v);
// Indented form with the given number of blanks per level.
std::string dump_pretty(const Json& j, int indent);

Json to_ordered(const Value& v);
Value to_sorted(const Json& j);

// Keys that occur more than once in an object of a parsed document, per object.
class DupIndex {
public:
    void add(const void* object, std::string key) { m_dups[object].insert(std::move(key)); }
    bool has(const Value& object, const std::string& key) const;
    bool empty() const { return m_dups.empty(); }

private:
    std::map<const void*, std::set<std::string>> m_dups;
};

struct Parsed {
    Value value;
    DupIndex dups;  // the last occurrence of a duplicated key is the one kept in `value`
};

// Parses one JSON text (RFC 8259, trailing white space allowed). The error is the parser's
// own message.
Result<Parsed> parse(std::string_view text);

// A parse that also knows where each value lies in the text, for readers whose messages end
// with " at line {} column {}" (files the program stores). Syntax errors carry the position
// already. Offsets are bytes; the addresses of the values inside
// `parsed.value` are stable.
struct Located {
    struct Span {
        std::size_t begin = 0;  // the value's first byte
        std::size_t end = 0;    // one past its last byte
    };
    Parsed parsed;
    Span root;  // the whole value (its own address moves with this record)
    std::map<const void*, Span> spans;  // by the address of each Value inside `parsed.value`
    // Per object (by its object_t address) and duplicated key: the end of that key's second
    // occurrence and of the white space after it.
    std::map<std::pair<const void*, std::string>, std::size_t> dup_key_ends;
    std::vector<std::size_t> line_starts;  // offset of the first byte of each line

    // " at line L column C" for a byte offset; the column counts the bytes before the offset
    // on its line.
    std::string at(std::size_t offset) const;
    Span span_of(const Value* v) const;
};
Result<Located> parse_located(std::string_view text);

// What a value is, in the reader's words: "integer `5`", "string \"a\"", "map", ...
std::string unexpected(const Value& v);

}  // namespace zarnik::json
