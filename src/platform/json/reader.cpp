// The program's one JSON reader: recursive descent into nlohmann values, refusing nesting deeper
// than MAX_DEPTH before it recurses further. Its messages are worded like the record reader's
// and end with their place. Positions of values are not kept: a message that needs one reads
// the text a second time with a target (`locate`), which costs nothing on the ordinary path.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/json/json.h"
#include "platform/text/text.h"

namespace zarnik::json {
namespace {

// Bytes that a string can hold as they are: printable ASCII except the quote and the backslash.
constexpr std::array<bool, 256> PLAIN = [] {
    std::array<bool, 256> t{};
    // DEL (0x7F) counts as plain too. Bytes below 0x20 and from 0x80 up stay false, so string()
    // stops at them and decides what they mean.
    for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return t;
}();

// What a second reading looks for: the value at `path` (its last occurrence, the one kept) and,
// inside it, the second occurrence of `dup_key`.
struct Target {
    // An empty path asks for the root value. The caller owns the path, which must outlive the
    // second reading.
    const Path* path = nullptr;
    std::string_view dup_key;
    bool found = false;
    Span span;
    // Stays empty unless a second occurrence is met, so locate can leave its caller's variable
    // untouched.
    std::optional<std::size_t> dup_key_end;
};

// A member's or element's step on the reader's stack; its place in the duplicate index is
// numbered only on the way to a duplicate, and then once.
struct Step {
    const Step* up = nullptr;  // null at the root's children
    std::string_view key;      // when `index` is npos
    std::size_t index = PathLink::npos;
    // Mutable because steps are handed down as pointers to const, while place_of fills this in
    // from deeper calls.
    mutable DupIndex::Place place = DupIndex::none;
};

// Stores the digits as a binary value whose subtype is the kind. JSON text has no binary type, so
// nothing else that this reader produces can be mistaken for one.
Value beyond(std::string_view literal, BeyondRange kind) {
    return Value::binary(std::vector<std::uint8_t>(literal.begin(), literal.end()),
                         static_cast<std::uint64_t>(kind));
}

// One cursor, m_i, moves forward through the text while value() and the functions for each type
// call one another. Each of them returns false only after m_error has been set, and callers pass
// that false straight up. An instance reads one document.
class Reader {
public:
    Reader(std::string_view text, Parsed& out, Target* target) : m_s(text), m_out(out), m_target(target) {}

    Result<void> document(Span* root) {
        skip_ws();
        const std::size_t begin = m_i;
        // With a target, the root starts with zero path steps matched; without one the whole
        // reading is off the path. A false result guarantees that m_error holds a value, so it can
        // be dereferenced here.
        if (!value(m_out.value, 0, nullptr, m_target ? 0 : OFF_PATH)) return std::move(*m_error);
        if (root) *root = {begin, m_i};
        skip_ws();
        // One value per text: "1 2" stops at the 2 and reports column 3.
        if (m_i < m_s.size()) {
            peek_error("trailing characters");
            return std::move(*m_error);
        }
        return {};
    }

private:
    // A value's place on the target's path: how many steps of it lead here, or off the path.
    static constexpr int OFF_PATH = -1;

    static bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
    void skip_ws() {
        while (m_i < m_s.size() && is_ws(m_s[m_i])) ++m_i;
    }
    bool at_end() const { return m_i >= m_s.size(); }
    // Both note the error and return false. Its place is the offending byte itself (or
    // the end of the text)...
    bool peek_error(std::string_view what) {
        // The added one counts the offending byte itself, so a bad first byte is column 1; the
        // clamp keeps the place within the text. When the offending byte is a raw newline, the
        // place is column 0 of the next line.
        m_error = fail(ErrorKind::parse, std::string(what) + position(m_s, std::min(m_s.size(), m_i + 1)));
        return false;
    }
    // ... or just after what was consumed.
    bool error_here(std::string_view what) {
        m_error = fail(ErrorKind::parse, std::string(what) + position(m_s, m_i));
        return false;
    }

    // Every step has been matched when the count equals the path's length. OFF_PATH is negative
    // and so never equals a size.
    bool is_target(int on_path) const {
        return m_target && on_path == static_cast<int>(m_target->path->size());
    }
    // The step of the target's path after a value that `on_path` steps lead to.
    const PathStep* next_step(int on_path) const {
        // Also null once the whole path is matched, so everything inside the target value is off
        // the path.
        if (!m_target || on_path < 0 || on_path >= static_cast<int>(m_target->path->size())) return nullptr;
        return &(*m_target->path)[static_cast<std::size_t>(on_path)];
    }

    // Reads one value starting at m_i (white space already skipped) into `out`; `at` is its
    // place, for noting duplicate keys.
    bool value(Value& out, int depth, const Step* at, int on_path) {
        // Here depth is the number of containers already open around this value; object() and
        // array() receive it plus one and check the limit before consuming their bracket.
        if (at_end()) return peek_error("EOF while parsing a value");
        const std::size_t begin = m_i;
        bool r;
        switch (m_s[m_i]) {
            case '{': r = object(out, depth + 1, at, on_path); break;
            case '[': r = array(out, depth + 1, at, on_path); break;
            case '"':
                // The value becomes a string first, so that string() can append directly into its
                // storage.
                out = Value::string_t();
                r = string(*out.get_ptr<Value::string_t*>());
                break;
            case 't': r = ident("true", out, true); break;
            case 'f': r = ident("false", out, false); break;
            case 'n': r = ident("null", out, nullptr); break;
            default:
                if (m_s[m_i] == '-' || (m_s[m_i] >= '0' && m_s[m_i] <= '9')) r = number(out);
                else return peek_error("expected value");
        }
        // Runs after the value is complete and before white space is skipped, so the span ends at
        // the value's last byte. A later occurrence of a duplicated key overwrites the span, which
        // makes the last one win.
        if (r && is_target(on_path)) {
            m_target->found = true;
            m_target->span = {begin, m_i};
        }
        return r;
    }

    // Only the letters of the word are checked. In "truex" the word is accepted and the caller
    // then refuses the x, at the root as trailing characters.
    bool ident(std::string_view word, Value& out, Value v) {
        for (char c : word) {
            if (at_end()) return peek_error("EOF while parsing a value");
            if (m_s[m_i] != c) return peek_error("expected ident");
            ++m_i;
        }
        out = std::move(v);
        return true;
    }

    bool number(Value& out) {
        const std::size_t begin = m_i;
        const auto digit = [&] { return !at_end() && m_s[m_i] >= '0' && m_s[m_i] <= '9'; };
        const bool neg = m_s[m_i] == '-';
        if (neg) ++m_i;
        if (at_end()) return peek_error("EOF while parsing a value");
        // A leading zero must stand alone: "0" and "-0" pass, "01" is refused at the 1.
        if (m_s[m_i] == '0') {
            ++m_i;
            if (digit()) return peek_error("invalid number");
        } else if (digit()) {
            while (digit()) ++m_i;
        } else {
            return peek_error("invalid number");
        }
        bool is_real = false;
        if (!at_end() && m_s[m_i] == '.') {
            is_real = true;
            ++m_i;
            // A fraction needs at least one digit: "1." at the end of the text is an EOF error,
            // "1.x" an invalid number.
            if (!digit()) return at_end() ? peek_error("EOF while parsing a value") : peek_error("invalid number");
            while (digit()) ++m_i;
        }
        if (!at_end() && (m_s[m_i] == 'e' || m_s[m_i] == 'E')) {
            is_real = true;
            ++m_i;
            if (!at_end() && (m_s[m_i] == '+' || m_s[m_i] == '-')) ++m_i;
            if (!digit()) return at_end() ? peek_error("EOF while parsing a value") : peek_error("invalid number");
            while (digit()) ++m_i;
        }
        // The scan above has already checked the grammar, so from_chars can fail below only
        // because the number is out of range.
        const char* first = m_s.data() + begin;
        const char* last = m_s.data() + m_i;
        // Without a minus sign the number is stored as unsigned, with one as signed, so
        // 18446744073709551615 still fits and 18446744073709551616 is kept as its literal. "-0"
        // becomes the integer 0, whereas "-0.0" goes the floating-point way and keeps its sign.
        if (!is_real) {
            if (neg) {
                std::int64_t v = 0;
                if (std::from_chars(first, last, v).ec == std::errc()) out = v;
                else out = beyond({first, last}, BeyondRange::negative_integer);
            } else {
                std::uint64_t v = 0;
                if (std::from_chars(first, last, v).ec == std::errc()) out = v;
                else out = beyond({first, last}, BeyondRange::positive_integer);
            }
            return true;
        }
        double d = 0;
        const auto res = std::from_chars(first, last, d);
        // A real such as 1e400 is no parse error: its literal is kept, and whoever reads the field
        // decides whether that matters.
        if (res.ec == std::errc() && std::isfinite(d)) out = d;
        else out = beyond({first, last}, BeyondRange::real);
        return true;
    }

    // Reads exactly four digits, most significant first: "00e9" gives 0, 0, 14, then 14 * 16 + 9 =
    // 233. On failure m_i stays on the offending byte, where peek_error needs it.
    bool hex4(std::uint32_t& out) {
        out = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) return peek_error("EOF while parsing a string");
            const char c = m_s[m_i];
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return peek_error("invalid escape");
            out = out * 16 + static_cast<std::uint32_t>(d);
            ++m_i;
        }
        return true;
    }

    bool escape(std::string& out) {
        ++m_i;  // the backslash
        if (at_end()) return peek_error("EOF while parsing a string");
        // The letter is consumed here, so the default case steps back to make the error point at
        // it. Only u goes on past the switch.
        switch (m_s[m_i++]) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: --m_i; return peek_error("invalid escape");
        }
        std::uint32_t u = 0;
        if (!hex4(u)) return false;
        // A low surrogate may only follow a high one. The error is placed after the four digits,
        // which hex4 has consumed.
        if (u >= 0xDC00 && u <= 0xDFFF) return error_here("lone leading surrogate in hex escape");
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (m_i + 1 >= m_s.size() || m_s[m_i] != '\\' || m_s[m_i + 1] != 'u')
                return error_here("unexpected end of hex escape");
            m_i += 2;
            std::uint32_t lo = 0;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return error_here("lone leading surrogate in hex escape");
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        }
        text::append_utf8(out, static_cast<char32_t>(u));
        return true;
    }

    // At the opening quote; consumes through the closing quote. Runs of bytes that need no
    // change (valid UTF-8 included) are appended whole.
    bool string(std::string& out) {
        ++m_i;
        const std::size_t n = m_s.size();
        for (;;) {
            // Here j runs ahead while m_i marks the start of the run not yet appended; the two
            // meet again after the append.
            std::size_t j = m_i;
            for (;;) {
                while (j < n && PLAIN[static_cast<unsigned char>(m_s[j])]) ++j;
                if (j < n && static_cast<unsigned char>(m_s[j]) >= 0x80) {
                    const std::size_t len = text::utf8_seq_len(m_s, j);
                    // Length 0 means that no valid sequence starts here. The scan stops on that
                    // byte, which falls through to the last error below.
                    if (len == 0) break;
                    j += len;
                    continue;
                }
                break;
            }
            out.append(m_s.data() + m_i, j - m_i);
            m_i = j;
            if (at_end()) return peek_error("EOF while parsing a string");
            const unsigned char c = static_cast<unsigned char>(m_s[m_i]);
            if (c == '"') {
                ++m_i;
                return true;
            }
            if (c == '\\') {
                if (!escape(out)) return false;
                continue;
            }
            // Quote, backslash and valid sequences are dealt with by now, so what remains is a
            // control byte or a byte of invalid UTF-8.
            if (c < 0x20) return peek_error("control character (\\u0000-\\u001F) found while parsing a string");
            return peek_error("invalid unicode code point");
        }
    }

    bool array(Value& out, int depth, const Step* at, int on_path) {
        // Checked before the bracket is consumed and before any recursion: with 129 opening
        // brackets the last one has depth 129 and is reported at column 129.
        if (depth > MAX_DEPTH) return peek_error("recursion limit exceeded");
        ++m_i;
        out = Value::array();
        auto& items = *out.get_ptr<Value::array_t*>();
        skip_ws();
        if (!at_end() && m_s[m_i] == ']') {
            ++m_i;
            return true;
        }
        for (;;) {
            // Taken before the element is added, so it equals the new element's position.
            const std::size_t index = items.size();
            const PathStep* step = next_step(on_path);
            const int child_on_path = step && !step->is_key && step->index == index ? on_path + 1 : OFF_PATH;
            // Lives on this stack frame for the length of the value() call below, the only time
            // that deeper steps point to it.
            const Step link{at, {}, index};
            // The element is read in place. The vector may move earlier elements when it grows,
            // but no reference to one is in use at this point.
            items.emplace_back();
            if (!value(items.back(), depth, &link, child_on_path)) return false;
            skip_ws();
            if (at_end()) return peek_error("EOF while parsing a list");
            if (m_s[m_i] == ']') {
                ++m_i;
                return true;
            }
            if (m_s[m_i] != ',') return peek_error("expected `,` or `]`");
            ++m_i;
            skip_ws();
            // Reported at the bracket. If the text ends after the comma instead, value() gives the
            // EOF error.
            if (!at_end() && m_s[m_i] == ']') return peek_error("trailing comma");
        }
    }

    bool object(Value& out, int depth, const Step* at, int on_path) {
        if (depth > MAX_DEPTH) return peek_error("recursion limit exceeded");
        ++m_i;
        out = Value::object();
        auto& members = *out.get_ptr<Value::object_t*>();
        // Only in the object where the path ends are occurrences of dup_key counted; the same key
        // deeper inside does not count.
        const bool target = is_target(on_path);
        int dup_key_seen = 0;
        skip_ws();
        if (!at_end() && m_s[m_i] == '}') {
            ++m_i;
            return true;
        }
        for (;;) {
            if (at_end()) return peek_error("EOF while parsing an object");
            if (m_s[m_i] != '"') return peek_error("key must be a string");
            std::string key;
            if (!string(key)) return false;
            skip_ws();
            // The white space after the key has been skipped, so the recorded end lies at the
            // colon.
            if (target && key == m_target->dup_key && ++dup_key_seen == 2) m_target->dup_key_end = m_i;
            if (at_end()) return peek_error("EOF while parsing an object");
            if (m_s[m_i] != ':') return peek_error("expected `:`");
            ++m_i;
            skip_ws();
            const PathStep* step = next_step(on_path);
            // Must come before the key is moved into the map on the next line.
            const int child_on_path = step && step->is_key && step->key == key ? on_path + 1 : OFF_PATH;
            auto [slot, inserted] = members.try_emplace(std::move(key));
            // The step views the key stored in the map, since the local one may have been moved
            // from. Map nodes do not move, so the view holds while the value is read.
            const Step link{at, slot->first};
            if (inserted) {
                if (!value(slot->second, depth, &link, child_on_path)) return false;
            } else {
                // The last occurrence is kept; what was noted inside the one it replaces goes.
                m_out.dups.note(place_of(at), slot->first);
                // The new value is read apart and replaces the earlier one only once complete.
                // Noting the duplicate comes first: done after the read, it would erase the places
                // just numbered inside the new value.
                Value v;
                if (!value(v, depth, &link, child_on_path)) return false;
                slot->second = std::move(v);
            }
            skip_ws();
            if (at_end()) return peek_error("EOF while parsing an object");
            if (m_s[m_i] == '}') {
                ++m_i;
                return true;
            }
            if (m_s[m_i] != ',') return peek_error("expected `,` or `}`");
            ++m_i;
            skip_ws();
            if (!at_end() && m_s[m_i] == '}') return peek_error("trailing comma");
        }
    }

    // The value's place in the duplicate index, numbering the steps to it that have none yet
    // (at most MAX_DEPTH of them, each once).
    DupIndex::Place place_of(const Step* at) {
        // The climb ends at the root or at the first ancestor that already has a number. Each
        // number is stored in its step, so further duplicates in the same object need no climb.
        if (!at) return DupIndex::root;
        if (at->place == DupIndex::none) at->place = m_out.dups.open(place_of(at->up), at->key, at->index);
        return at->place;
    }

    std::string_view m_s;
    // Filled while reading, so after a failure it holds a partial value; parse and parse_located
    // then return only the error.
    Parsed& m_out;
    // Null in an ordinary parse.
    Target* m_target;
    std::size_t m_i = 0;
    std::optional<Error> m_error;
};

// The path of `target` inside `v` (which is `path` from the root), by a walk of the live tree.
bool find_path(const Value& v, const Value* target, Path& path) {
    // Compares addresses, not contents, so two equal values are never confused.
    if (&v == target) return true;
    if (v.is_object()) {
        for (const auto& [k, child] : v.get_ref<const Value::object_t&>()) {
            // Pushed before the descent and popped only when nothing was found below: on success
            // the path is left complete, on failure it is as it was.
            path.push_back({true, k, 0});
            if (find_path(child, target, path)) return true;
            path.pop_back();
        }
    } else if (v.is_array()) {
        const auto& items = v.get_ref<const Value::array_t&>();
        for (std::size_t k = 0; k < items.size(); ++k) {
            path.push_back({false, {}, k});
            if (find_path(items[k], target, path)) return true;
            path.pop_back();
        }
    }
    return false;
}

}  // namespace

// Climbs from the innermost link to the root, hence the reversal at the end. A null link gives the
// empty path, which means the root.
Path to_path(const PathLink* at) {
    Path p;
    for (const PathLink* l = at; l; l = l->up) {
        if (l->index == PathLink::npos) p.push_back({true, std::string(l->key), 0});
        else p.push_back({false, {}, l->index});
    }
    std::reverse(p.begin(), p.end());
    return p;
}

DupIndex::Place DupIndex::inner(Place parent, std::string_view key, std::size_t index) const {
    if (parent == none || m_places.empty()) return none;
    // An element is looked up with an empty key, the same form in which open() stores it, so
    // whatever key comes with an index is ignored.
    const auto it = m_places.find(StepView{parent, index, index == PathLink::npos ? key : std::string_view()});
    return it == m_places.end() ? none : it->second;
}

bool DupIndex::has(Place object, std::string_view key) const {
    return object != none && m_dups.find(StepView{object, PathLink::npos, key}) != m_dups.end();
}

DupIndex::Place DupIndex::open(Place parent, std::string_view key, std::size_t index) {
    if (index != PathLink::npos) key = {};
    const StepView step{parent, index, key};
    const auto it = m_places.lower_bound(step);
    // The entry found is not less than the step; if the step is not less than it either, the two
    // are equal. Otherwise the same position serves as the hint for inserting.
    if (it != m_places.end() && !m_places.key_comp()(step, it->first)) return it->second;
    // Numbers are never reused, so entries that still carry a forgotten place cannot match a later
    // value.
    const Place p = m_next++;
    m_places.emplace_hint(it, Step{parent, index, std::string(key)}, p);
    return p;
}

// In {"a":{"b":1,"b":2},"a":{"b":3}} the first "a" gets place 1 and "b" is noted under it. The
// second "a" erases the way to place 1, so inner() gives none for "a" and has() no longer reports
// "b", though its entry remains.
void DupIndex::note(Place object, std::string_view key) {
    const StepView step{object, PathLink::npos, key};
    // The earlier value's places become unreachable; the next value gets fresh ones.
    if (const auto it = m_places.find(step); it != m_places.end()) m_places.erase(it);
    // A third occurrence finds the key already noted and adds nothing.
    const auto it = m_dups.lower_bound(step);
    if (it == m_dups.end() || m_dups.key_comp()(step, *it))
        m_dups.emplace_hint(it, Step{object, PathLink::npos, std::string(key)});
}

std::string position(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t nl = before.rfind('\n');
    const std::size_t column = nl == std::string_view::npos ? offset : offset - nl - 1;
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Result<Parsed> parse(std::string_view text) {
    Parsed out;
    Reader r(text, out, nullptr);
    if (auto res = r.document(nullptr); !res) return std::move(res).take_error();
    return out;
}

Span locate(std::string_view text, const Path& path, std::string_view dup_key, std::size_t* dup_key_end) {
    Target target;
    target.path = &path;
    target.dup_key = dup_key;
    Parsed scratch;
    Span root;
    Reader r(text, scratch, &target);
    (void)r.document(&root);
    // Written only when a second occurrence was found. fault_offset relies on this: it starts from
    // 0 and takes 0 to mean that there was none.
    if (dup_key_end && target.dup_key_end) *dup_key_end = *target.dup_key_end;
    // A path that leads nowhere in the text falls back to the whole value.
    return target.found ? target.span : root;
}

// The pointer must lead into this very object's parsed.value: the search goes by address, so a
// copy of the value gives the root's span. Each call walks the tree and reads the text again,
// which suits error messages rather than loops.
Span Located::span_of(const Value* v) const {
    Path path;
    if (!find_path(parsed.value, v, path)) return root;
    return locate(text, path);
}

Result<Located> parse_located(std::string_view text) {
    Located out;
    Reader r(text, out.parsed, nullptr);
    if (auto res = r.document(&out.root); !res) return std::move(res).take_error();
    // Copied unchanged and only after success, so the offsets in root hold for the copy as well.
    out.text = std::string(text);
    return out;
}

}  // namespace zarnik::json
