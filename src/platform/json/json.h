// JSON values, parsing and writing.
//
// Two key-order rules: records go out with their fields in declaration order (`Json`, an
// insertion-ordered object), values assembled at run time go out with their keys in ascending
// byte order at every depth (`Value`, a sorted object). Converting a `Value` into a `Json`
// keeps its sorted order.
//
// Every JSON text from outside (bridge messages, driver arguments, stored files, settings,
// server replies) is read by `parse` or `parse_located`, one reader with one nesting limit.
// Nothing here keeps state between calls: any thread may call these functions.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.h"

namespace zarnik::json {

using Json = nlohmann::ordered_json;
using Value = nlohmann::json;

// Arrays and objects nested deeper than this are refused with "recursion limit exceeded at
// line L column C" before anything deeper is read. Every value the reader returns is at most
// this deep, which is what lets copies, conversions and writers below recurse.
inline constexpr int MAX_DEPTH = 128;

// Compact form; invalid UTF-8 in strings is replaced by U+FFFD, non-ASCII is not escaped.
std::string dump(const Json& j);
std::string dump(const Value& v);
// Indented form with the given number of blanks per level.
std::string dump_pretty(const Json& j, int indent);

// A number beyond range (see below) goes over as the nearest double: an integer beyond 64 bits
// as its floating-point value, a real as infinity (written as null) or zero.
Json to_ordered(const Value& v);
Value to_sorted(const Json& j);

// A number the reader cannot hold (an integer beyond 64 bits, a real beyond a double's range or
// so small it would read as zero) keeps its place in the parsed value, so that a key nobody
// reads can be ignored like any other. It is none of JSON's types (`is_number()` and the rest
// are false) and reads as an error where a typed field must hold it; these tell it apart. It is
// written out only after `to_ordered`, `make_plain` or a record's generic field has made it a
// double (nlohmann's own writer would show the binary value that holds it).
enum class BeyondRange {
    no,
    positive_integer,  // written without fraction or exponent, above 18446744073709551615
    negative_integer,  // written without fraction or exponent, below -9223372036854775808
    real,              // written with a fraction or an exponent
};
BeyondRange beyond_range(const Value& v);
// The number as written, for a value that is beyond range; empty otherwise.
std::string_view number_literal(const Value& v);
// A number as a double, an integer beyond 64 bits as its nearest double. A real beyond range,
// or an integer beyond a double's range, fails with "number out of range".
Result<double> number_as_double(const Value& v);
// Replaces every number beyond range inside `v` by its double, failing as number_as_double
// does: for generic values that a record holds.
Result<void> make_plain(Value& v);

// The way from a document's root to one value inside it: object keys and array indexes.
struct PathStep {
    bool is_key = true;
    std::string key;
    std::size_t index = 0;
    auto operator<=>(const PathStep&) const = default;
};
using Path = std::vector<PathStep>;

// One step of a path held on the caller's stack while a value is walked; `up` is null at the
// root's children. Turned into a `Path` only when needed.
struct PathLink {
    const PathLink* up = nullptr;
    std::string_view key;  // the object key, when `index` is npos
    std::size_t index = npos;
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
};
Path to_path(const PathLink* at);

// Keys that occur more than once in an object of a parsed document. Objects are found by their
// place, never by the address their value had (a replaced value's memory may hold a later one).
// A place is a number that the reader gives a value only on the way to a duplicate inside it,
// each container at most once: a duplicate costs one entry and a few lookups whatever its
// depth (no copy of its path), and the index holds at most one entry per container and per
// duplicate of the text. A reader of the value follows the same steps (`inner`) from `root`; a
// value with no duplicate anywhere inside it has the place `none`. An object that a later
// duplicate replaced leaves nothing reachable behind.
class DupIndex {
public:
    using Place = std::size_t;
    static constexpr Place root = 0;
    static constexpr Place none = static_cast<Place>(-1);

    // The place of the member `key` (when `index` is npos) or of the element `index` of the
    // value at `parent`; `none` when no duplicate lies inside it.
    Place inner(Place parent, std::string_view key, std::size_t index = PathLink::npos) const;
    bool has(Place object, std::string_view key) const;
    bool empty() const { return m_dups.empty(); }

    // For the reader: the place of a member or element as `inner` finds it, numbered now if
    // it has none yet.
    Place open(Place parent, std::string_view key, std::size_t index);
    // For the reader: notes `key` as duplicated in the object at `object` and forgets the
    // places inside the value that the key held so far, before its next value is read.
    void note(Place object, std::string_view key);

private:
    struct Step {
        Place parent;
        std::size_t index;  // npos for a key
        std::string key;
    };
    struct StepView {
        Place parent;
        std::size_t index;
        std::string_view key;
    };
    // Ordered, so a lookup costs a logarithm of the size whatever the keys (no hash that a
    // crafted text could make collide), and takes a StepView without making a string.
    struct Less {
        using is_transparent = void;
        static StepView view(const Step& s) { return {s.parent, s.index, s.key}; }
        static StepView view(const StepView& s) { return s; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            const StepView x = view(a), y = view(b);
            return std::tie(x.parent, x.index, x.key) < std::tie(y.parent, y.index, y.key);
        }
    };
    std::map<Step, Place, Less> m_places;
    std::set<Step, Less> m_dups;  // the object's place and the key (index npos)
    Place m_next = root + 1;
};

struct Parsed {
    Value value;
    DupIndex dups;  // the last occurrence of a duplicated key is the one kept in `value`
};

// Parses one JSON text (RFC 8259, white space allowed around the value). The error is the
// reader's own message with its place, such as "expected value at line 1 column 1",
// "trailing characters at line 1 column 4" or "recursion limit exceeded at line 1 column 129";
// its kind is `ErrorKind::parse`.
Result<Parsed> parse(std::string_view text);

// " at line L column C" for a byte offset of `text`; the column counts the bytes before the
// offset on its line.
std::string position(std::string_view text, std::size_t offset);

// Where a value lies in its text: byte offsets of its first byte and one past its last.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Finds a value by its path in a text that `parse` read, reading it once more (for messages
// that give a place, so the ordinary parse keeps no positions). For a duplicated key, the
// occurrence that `parse` kept. `dup_key_end`, when given and the value is an object, receives
// the end of the second occurrence of `dup_key` in it and of the white space after it.
Span locate(std::string_view text, const Path& path, std::string_view dup_key = {},
            std::size_t* dup_key_end = nullptr);

// A parse that can also say where each value lies, for readers whose messages end with
// " at line {} column {}". Holds its own copy of the text.
struct Located {
    using Span = json::Span;
    Parsed parsed;
    Span root;  // the whole value
    std::string text;

    std::string at(std::size_t offset) const { return position(text, offset); }
    // A value inside `parsed.value` (the root for one that is not there).
    Span span_of(const Value* v) const;
};
Result<Located> parse_located(std::string_view text);

// What a value is, in the reader's words: "integer `5`", "string \"a\"", "map", ...
std::string unexpected(const Value& v);

}  // namespace zarnik::json
