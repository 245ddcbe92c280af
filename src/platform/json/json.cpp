/*
 * Carries numbers that fit none of the JSON library's number types through value trees, and
 * converts, prints and describes those trees. Such a number is held as a binary value: the subtype
 * tells its kind and the bytes are its literal text. beyond_range recognises the tag, and the
 * other functions rely on it before they read the text. make_plain replaces the tagged values in
 * place, while to_ordered rounds them into a copy that dump can write. Rounding drops the digits,
 * so neither result can be turned back into the original literal.
 */
#include "platform/json/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/text/text.h"

namespace zarnik::json {

namespace {

// The decimal exponent of a number's first significant digit (1e5 and 123.4e3 -> 5), saturated;
// enough to tell a number past a double's range from one too small for it.
long long magnitude(std::string_view literal) {
    // Without an exponent, e is npos and substr takes the whole literal as the mantissa.
    const auto e = literal.find_first_of("eE");
    const std::string_view mantissa = literal.substr(0, e);
    long long exp = 0;
    if (e != std::string_view::npos) {
        std::string_view x = literal.substr(e + 1);
        const bool neg = x.starts_with('-');
        if (!x.empty() && (x[0] == '-' || x[0] == '+')) x.remove_prefix(1);
        // The cap is applied at each digit, so an exponent of any length stays far from
        // overflowing long long.
        for (char c : x) exp = std::min<long long>(exp * 10 + (c - '0'), 1'000'000'000);
        if (neg) exp = -exp;
    }
    const auto dot = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, dot);
    const std::string_view frac = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
    // Skips the sign and leading zeros together. In 123.4e3 the first digit is at 0 of 3, giving 3
    // + 2 = 5.
    const auto first = whole.find_first_not_of("-0");
    if (first != std::string_view::npos) return exp + static_cast<long long>(whole.size() - first - 1);
    // With no nonzero whole digit, the leading zeros of the fraction count downwards: 0.05 has q =
    // 1 and yields -2. An all-zero mantissa yields just the exponent.
    const auto q = frac.find_first_not_of('0');
    return exp - static_cast<long long>(q == std::string_view::npos ? 0 : q + 1);
}

// The nearest double of a number beyond range: infinity or zero past a double's range.
double nearest_double(std::string_view literal) {
    double d = 0;
    // from_chars reports overflow and underflow with the same error and leaves d untouched, so the
    // literal itself must tell which of the two happened.
    const auto res = std::from_chars(literal.data(), literal.data() + literal.size(), d);
    if (res.ec == std::errc()) return d;
    const bool neg = literal.starts_with('-');
    // A literal that failed to fit is far from 1 in size, so the sign of its magnitude decides:
    // -1e-400 becomes -0.0 and 1e400 becomes infinity.
    if (magnitude(literal) < 0) return neg ? -0.0 : 0.0;
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
}

}  // namespace

// The enumerators' numeric values serve as the subtypes. Binary data with no subtype, or with
// another one, is not taken for a number.
BeyondRange beyond_range(const Value& v) {
    if (!v.is_binary()) return BeyondRange::no;
    const auto& b = v.get_binary();
    if (!b.has_subtype()) return BeyondRange::no;
    switch (b.subtype()) {
        case static_cast<std::uint64_t>(BeyondRange::positive_integer): return BeyondRange::positive_integer;
        case static_cast<std::uint64_t>(BeyondRange::negative_integer): return BeyondRange::negative_integer;
        case static_cast<std::uint64_t>(BeyondRange::real): return BeyondRange::real;
        default: return BeyondRange::no;
    }
}

// The view points into v's own bytes, so it holds only while v lives unchanged. It is empty for
// anything that is not a tagged number.
std::string_view number_literal(const Value& v) {
    if (beyond_range(v) == BeyondRange::no) return {};
    const auto& b = v.get_binary();
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// An integer too wide for 64 bits can still fit a double: 18446744073709551616 gives about 1.8e19,
// rounded. One of 400 digits rounds to infinity and fails, as does every value tagged real.
Result<double> number_as_double(const Value& v) {
    if (v.is_number()) return v.get<double>();
    switch (beyond_range(v)) {
        case BeyondRange::positive_integer:
        case BeyondRange::negative_integer: {
            const double d = nearest_double(number_literal(v));
            if (std::isfinite(d)) return d;
            break;
        }
        case BeyondRange::real: break;
        case BeyondRange::no: return fail("not a number");
    }
    return fail("number out of range");
}

// Walks with its own stack, so deep nesting uses heap rather than call stack. The stored pointers
// stay valid because containers are never resized, only leaves overwritten. On failure v may be
// partly converted, since leaves visited earlier keep their new doubles.
Result<void> make_plain(Value& v) {
    std::vector<Value*> todo{&v};
    while (!todo.empty()) {
        Value* x = todo.back();
        todo.pop_back();
        if (x->is_object()) {
            for (auto& [k, child] : x->get_ref<Value::object_t&>()) todo.push_back(&child);
        } else if (x->is_array()) {
            for (auto& child : x->get_ref<Value::array_t&>()) todo.push_back(&child);
        } else if (beyond_range(*x) != BeyondRange::no) {
            auto d = number_as_double(*x);
            if (!d) return std::move(d).take_error();
            *x = *d;
        }
    }
    return {};
}

// Compact output with non-ASCII text left as it is. The replace handler writes U+FFFD for invalid
// UTF-8, where the library's default would throw.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
namespace {

// Whether a value holds a number beyond range anywhere (the reader's values are at most 128
// deep, so the walk is too).
bool holds_beyond_range(const Value& v) {
    // Any binary counts, tagged or not, because to_ordered turns an untagged one into null and so
    // no binary reaches the writer.
    if (v.is_binary()) return true;
    if (v.is_object() || v.is_array())
        for (const auto& e : v)
            if (holds_beyond_range(e)) return true;
    return false;
}

}  // namespace

// nlohmann's writer would show a number beyond range as the binary value that holds it; such a
// value goes out through its nearest double instead.
std::string dump(const Value& v) {
    // to_ordered returns a Json, which selects the other overload and ends the call there. Trees
    // without binaries skip the copy. A number that rounds to infinity is written as null, as the
    // library does for non-finite doubles.
    if (holds_beyond_range(v)) return dump(to_ordered(v));
    return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}
std::string dump_pretty(const Json& j, int indent) {
    return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Json to_ordered(const Value& v) {
    switch (v.type()) {
        case Value::value_t::object: {
            // The keys are unique and already in order: appended as they come, never looked up
            // (a lookup in an insertion-ordered object is linear, so an object of many keys
            // would cost their square).
            Json o = Json::object();
            auto& members = o.get_ref<Json::object_t&>();
            members.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), to_ordered(it.value()));
            return o;
        }
        case Value::value_t::array: {
            Json a = Json::array();
            for (const auto& e : v) a.push_back(to_ordered(e));
            return a;
        }
        case Value::value_t::string: return v.get_ref<const std::string&>();
        case Value::value_t::boolean: return v.get<bool>();
        case Value::value_t::number_integer: return v.get<std::int64_t>();
        case Value::value_t::number_unsigned: return v.get<std::uint64_t>();
        case Value::value_t::number_float: return v.get<double>();
        case Value::value_t::binary:
            // The result may be infinite here, unlike in number_as_double, which reports that as a
            // failure.
            if (beyond_range(v) != BeyondRange::no) return nearest_double(number_literal(v));
            return nullptr;
        case Value::value_t::discarded:
        case Value::value_t::null: return nullptr;
    }
    return nullptr;
}

Value to_sorted(const Json& j) {
    switch (j.type()) {
        case Json::value_t::object: {
            Value o = Value::object();
            // Indexing inserts each key at its sorted place; if a key came twice, the later value
            // would win.
            for (auto it = j.begin(); it != j.end(); ++it) o[it.key()] = to_sorted(it.value());
            return o;
        }
        case Json::value_t::array: {
            Value a = Value::array();
            for (const auto& e : j) a.push_back(to_sorted(e));
            return a;
        }
        case Json::value_t::string: return j.get_ref<const std::string&>();
        case Json::value_t::boolean: return j.get<bool>();
        case Json::value_t::number_integer: return j.get<std::int64_t>();
        case Json::value_t::number_unsigned: return j.get<std::uint64_t>();
        case Json::value_t::number_float: return j.get<double>();
        // Binary and discarded values become null along with null itself, so a tag never crosses
        // in this direction.
        default: return nullptr;
    }
}

// Scalars are described with their value, containers by kind alone, so the text does not grow with
// a container's contents.
std::string unexpected(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Value::value_t::number_float: {
            std::string s = fmt::format("{}", v.get<double>());
            // Keeps a whole double distinguishable from an integer: 2 becomes 2.0. Text with a
            // point or an exponent is left alone, and the n covers inf and nan.
            if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
            return fmt::format("floating point `{}`", s);
        }
        case Value::value_t::string: return "string " + text::debug_str(v.get_ref<const std::string&>());
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        case Value::value_t::binary:
            // Tagged numbers show their original digits, not the rounded double, so 1e400 reads as
            // floating point `1e400`. The break leaves only this inner switch, and untagged binary
            // falls to the return below it.
            switch (beyond_range(v)) {
                case BeyondRange::positive_integer:
                case BeyondRange::negative_integer: return fmt::format("integer `{}`", number_literal(v));
                case BeyondRange::real: return fmt::format("floating point `{}`", number_literal(v));
                case BeyondRange::no: break;
            }
            return "unit value";
        default: return "unit value";
    }
}

}  // namespace zarnik::json
