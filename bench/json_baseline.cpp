// The two JSON parsers the program had before its one reader, kept only as the yardstick of
// bench/json_reader.cpp: nlohmann's SAX parser building the value, and the position-keeping
// reader that stored files went through.
#include "json_baseline.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/text/text.h"

namespace zarnik::bench::baseline {

using json::Value;

namespace {

// Builds the DOM like nlohmann's own parser, and notes duplicated keys on the way.
class DomBuilder : public nlohmann::json_sax<Value> {
public:
    explicit DomBuilder(Parsed& out) : m_out(out) {}

    bool null() override { return put(nullptr); }
    bool boolean(bool b) override { return put(b); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t&) override { return put(v); }
    bool string(string_t& s) override { return put(std::move(s)); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        Value* v = place(Value::object());
        m_stack.push_back(v);
        return true;
    }
    bool key(string_t& k) override {
        Value* obj = m_stack.back();
        auto& map = obj->get_ref<Value::object_t&>();
        if (map.count(k)) m_out.dups[&map].insert(k);
        m_key = &(*obj)[k];
        *m_key = nullptr;
        return true;
    }
    bool end_object() override {
        m_stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        Value* v = place(Value::array());
        m_stack.push_back(v);
        return true;
    }
    bool end_array() override {
        m_stack.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        m_error = ex.what();
        return false;
    }
    const std::string& error() const { return m_error; }

private:
    template <class T>
    bool put(T&& v) {
        place(Value(std::forward<T>(v)));
        return true;
    }
    Value* place(Value v) {
        if (m_stack.empty()) {
            m_out.value = std::move(v);
            return &m_out.value;
        }
        Value* top = m_stack.back();
        if (top->is_array()) {
            top->push_back(std::move(v));
            return &top->back();
        }
        *m_key = std::move(v);
        return m_key;
    }

    Parsed& m_out;
    std::vector<Value*> m_stack;
    Value* m_key = nullptr;
    std::string m_error;
};


constexpr int MAX_DEPTH = 128;

class Reader {
public:
    Reader(std::string_view text, Located& out) : m_s(text), m_out(out) {}

    Result<void> document() {
        Value v;
        if (auto r = value(v, 0); !r) return r;
        const std::size_t begin = m_begin, end = m_i;
        m_out.parsed.value = std::move(v);
        m_out.root = {begin, end};
        skip_ws();
        if (m_i < m_s.size()) return peek_error("trailing characters");
        return {};
    }

private:
    bool is_ws(char c) const { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
    void skip_ws() {
        while (m_i < m_s.size() && is_ws(m_s[m_i])) ++m_i;
    }
    // The error's position is the offending byte itself (or the end of the text).
    Error peek_error(std::string_view what) const {
        return fail(std::string(what) + m_out.at(std::min(m_s.size(), m_i + 1)));
    }
    // The error's position is just after what was consumed.
    Error error_here(std::string_view what) const { return fail(std::string(what) + m_out.at(m_i)); }

    // Reads one value at m_i (after white space); m_begin is its first byte afterwards.
    Result<void> value(Value& out, int depth) {
        skip_ws();
        if (m_i >= m_s.size()) return peek_error("EOF while parsing a value");
        const std::size_t begin = m_i;
        Result<void> r;
        switch (m_s[m_i]) {
            case '{': r = object(out, depth + 1); break;
            case '[': r = array(out, depth + 1); break;
            case '"': {
                std::string s;
                r = string(s);
                if (r) out = std::move(s);
                break;
            }
            case 't': r = ident("true", out, Value(true)); break;
            case 'f': r = ident("false", out, Value(false)); break;
            case 'n': r = ident("null", out, Value(nullptr)); break;
            default:
                if (m_s[m_i] == '-' || (m_s[m_i] >= '0' && m_s[m_i] <= '9')) r = number(out);
                else return peek_error("expected value");
        }
        m_begin = begin;
        return r;
    }

    Result<void> ident(std::string_view word, Value& out, Value v) {
        for (char c : word) {
            if (m_i >= m_s.size()) return peek_error("EOF while parsing a value");
            if (m_s[m_i] != c) return peek_error("expected ident");
            ++m_i;
        }
        out = std::move(v);
        return {};
    }

    Result<void> number(Value& out) {
        const std::size_t begin = m_i;
        const auto digit = [&] { return m_i < m_s.size() && m_s[m_i] >= '0' && m_s[m_i] <= '9'; };
        const bool neg = m_s[m_i] == '-';
        if (neg) ++m_i;
        if (m_i >= m_s.size()) return peek_error("EOF while parsing a value");
        if (m_s[m_i] == '0') {
            ++m_i;
            if (digit()) return peek_error("invalid number");
        } else if (digit()) {
            while (digit()) ++m_i;
        } else {
            return peek_error("invalid number");
        }
        bool is_float = false;
        if (m_i < m_s.size() && m_s[m_i] == '.') {
            is_float = true;
            ++m_i;
            if (!digit()) return m_i >= m_s.size() ? peek_error("EOF while parsing a value")
                                                    : peek_error("invalid number");
            while (digit()) ++m_i;
        }
        if (m_i < m_s.size() && (m_s[m_i] == 'e' || m_s[m_i] == 'E')) {
            is_float = true;
            ++m_i;
            if (m_i < m_s.size() && (m_s[m_i] == '+' || m_s[m_i] == '-')) ++m_i;
            if (!digit()) return m_i >= m_s.size() ? peek_error("EOF while parsing a value")
                                                    : peek_error("invalid number");
            while (digit()) ++m_i;
        }
        const char* first = m_s.data() + begin;
        const char* last = m_s.data() + m_i;
        if (!is_float) {
            if (neg) {
                std::int64_t v = 0;
                if (std::from_chars(first, last, v).ec == std::errc()) {
                    out = v;
                    return {};
                }
            } else {
                std::uint64_t v = 0;
                if (std::from_chars(first, last, v).ec == std::errc()) {
                    out = v;
                    return {};
                }
            }
        }
        // Integers beyond 64 bits become floating point, as the generic reader does.
        double d = 0;
        const auto res = std::from_chars(first, last, d);
        if (res.ec != std::errc() || !std::isfinite(d)) return error_here("number out of range");
        out = d;
        return {};
    }

    Result<void> hex4(std::uint32_t& out) {
        out = 0;
        for (int k = 0; k < 4; ++k) {
            if (m_i >= m_s.size()) return peek_error("EOF while parsing a string");
            const char c = m_s[m_i];
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return peek_error("invalid escape");
            out = out * 16 + static_cast<std::uint32_t>(d);
            ++m_i;
        }
        return {};
    }

    // At the opening quote; consumes through the closing quote.
    Result<void> string(std::string& out) {
        ++m_i;
        for (;;) {
            if (m_i >= m_s.size()) return peek_error("EOF while parsing a string");
            const unsigned char c = static_cast<unsigned char>(m_s[m_i]);
            if (c == '"') {
                ++m_i;
                return {};
            }
            if (c < 0x20) return peek_error("control character (\\u0000-\\u001F) found while parsing a string");
            if (c == '\\') {
                ++m_i;
                if (m_i >= m_s.size()) return peek_error("EOF while parsing a string");
                const char e = m_s[m_i++];
                switch (e) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        std::uint32_t u = 0;
                        if (auto r = hex4(u); !r) return r;
                        if (u >= 0xDC00 && u <= 0xDFFF) return error_here("lone leading surrogate in hex escape");
                        if (u >= 0xD800 && u <= 0xDBFF) {
                            if (m_i + 1 >= m_s.size() || m_s[m_i] != '\\' || m_s[m_i + 1] != 'u')
                                return error_here("unexpected end of hex escape");
                            m_i += 2;
                            std::uint32_t lo = 0;
                            if (auto r = hex4(lo); !r) return r;
                            if (lo < 0xDC00 || lo > 0xDFFF) return error_here("lone leading surrogate in hex escape");
                            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                        }
                        text::append_utf8(out, static_cast<char32_t>(u));
                        break;
                    }
                    default: --m_i; return peek_error("invalid escape");
                }
                continue;
            }
            if (c < 0x80) {
                out += static_cast<char>(c);
                ++m_i;
                continue;
            }
            const std::size_t n = text::utf8_seq_len(m_s, m_i);
            if (n == 0) return peek_error("invalid unicode code point");
            out.append(m_s.substr(m_i, n));
            m_i += n;
        }
    }

    Result<void> array(Value& out, int depth) {
        if (depth > MAX_DEPTH) return peek_error("recursion limit exceeded");
        ++m_i;
        std::vector<Value> items;
        std::vector<Located::Span> spans;
        skip_ws();
        if (m_i < m_s.size() && m_s[m_i] == ']') {
            ++m_i;
        } else {
            for (;;) {
                Value v;
                if (auto r = value(v, depth); !r) return r;
                items.push_back(std::move(v));
                spans.push_back({m_begin, m_i});
                skip_ws();
                if (m_i >= m_s.size()) return peek_error("EOF while parsing a list");
                if (m_s[m_i] == ']') {
                    ++m_i;
                    break;
                }
                if (m_s[m_i] != ',') return peek_error("expected `,` or `]`");
                ++m_i;
                skip_ws();
                if (m_i < m_s.size() && m_s[m_i] == ']') return peek_error("trailing comma");
            }
        }
        out = Value::array();
        // Moving the vector keeps its elements where they are, so their spans stay valid.
        *out.get_ptr<Value::array_t*>() = std::move(items);
        const auto& arr = *out.get_ptr<Value::array_t*>();
        for (std::size_t k = 0; k < arr.size(); ++k) m_out.spans[&arr[k]] = spans[k];
        return {};
    }

    Result<void> object(Value& out, int depth) {
        if (depth > MAX_DEPTH) return peek_error("recursion limit exceeded");
        ++m_i;
        out = Value::object();
        auto& map = *out.get_ptr<Value::object_t*>();
        skip_ws();
        if (m_i < m_s.size() && m_s[m_i] == '}') {
            ++m_i;
            return {};
        }
        for (;;) {
            skip_ws();
            if (m_i >= m_s.size()) return peek_error("EOF while parsing an object");
            if (m_s[m_i] != '"') return peek_error("key must be a string");
            std::string key;
            if (auto r = string(key); !r) return r;
            std::size_t key_end = m_i;
            while (key_end < m_s.size() && is_ws(m_s[key_end])) ++key_end;
            const bool dup = map.count(key) > 0;
            if (dup) {
                m_out.parsed.dups[&map].insert(key);
                m_out.dup_key_ends.emplace(std::make_pair(static_cast<const void*>(&map), key), key_end);
            }
            skip_ws();
            if (m_i >= m_s.size()) return peek_error("EOF while parsing an object");
            if (m_s[m_i] != ':') return peek_error("expected `:`");
            ++m_i;
            Value v;
            if (auto r = value(v, depth); !r) return r;
            // As in `parse`, the last occurrence of a key is the one kept.
            Value& slot = map[key];
            slot = std::move(v);
            m_out.spans[&slot] = {m_begin, m_i};
            skip_ws();
            if (m_i >= m_s.size()) return peek_error("EOF while parsing an object");
            if (m_s[m_i] == '}') {
                ++m_i;
                return {};
            }
            if (m_s[m_i] != ',') return peek_error("expected `,` or `}`");
            ++m_i;
            skip_ws();
            if (m_i < m_s.size() && m_s[m_i] == '}') return peek_error("trailing comma");
        }
    }

    std::string_view m_s;
    Located& m_out;
    std::size_t m_i = 0;
    std::size_t m_begin = 0;
};


}  // namespace

std::string Located::at(std::size_t offset) const {
    auto it = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
    const std::size_t line = static_cast<std::size_t>(it - line_starts.begin());  // 1-based
    const std::size_t column = offset - line_starts[line - 1];
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Result<Parsed> nlohmann_sax(std::string_view text) {
    Parsed out;
    DomBuilder b(out);
    if (!Value::sax_parse(text.begin(), text.end(), &b)) return fail(b.error());
    return out;
}

Result<Located> parse_located(std::string_view text) {
    Located out;
    out.line_starts.push_back(0);
    for (std::size_t k = 0; k < text.size(); ++k)
        if (text[k] == '\n') out.line_starts.push_back(k + 1);
    Reader r(text, out);
    if (auto res = r.document(); !res) return std::move(res).take_error();
    return out;
}

}  // namespace zarnik::bench::baseline
