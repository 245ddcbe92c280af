#include "platform/json/json.h"

#include <fmt/format.h>

#include <vector>

#include "platform/text/text.h"

namespace zarnik::json {

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }
std::string dump_pretty(const Json& j, int indent) {
    return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Json to_ordered(const Value& v) {
    switch (v.type()) {
        case Value::value_t::object: {
            Json o = Json::object();
            for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = to_ordered(it.value());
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
        case Value::value_t::discarded:
        case Value::value_t::null: return nullptr;
    }
    return nullptr;
}

Value to_sorted(const Json& j) {
    switch (j.type()) {
        case Json::value_t::object: {
            Value o = Value::object();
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
        default: return nullptr;
    }
}

bool DupIndex::has(const Value& object, const std::string& key) const {
    if (m_dups.empty() || !object.is_object()) return false;
    auto it = m_dups.find(&object.get_ref<const Value::object_t&>());
    return it != m_dups.end() && it->second.count(key) > 0;
}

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
        if (map.count(k)) m_out.dups.add(&map, k);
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

}  // namespace

Result<Parsed> parse(std::string_view text) {
    Parsed out;
    DomBuilder b(out);
    const bool ok = Value::sax_parse(text.begin(), text.end(), &b);
    if (ok) return out;
    // The library's own message names its internals; the position-aware reader words a syntax
    // error the way every other reader message of the program is worded.
    auto located = parse_located(text);
    if (!located) return std::move(located).take_error();
    return fail(b.error().empty() ? std::string("invalid JSON") : b.error());
}

std::string unexpected(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Value::value_t::number_float: {
            std::string s = fmt::format("{}", v.get<double>());
            if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
            return fmt::format("floating point `{}`", s);
        }
        case Value::value_t::string: return "string " + text::debug_str(v.get_ref<const std::string&>());
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        default: return "unit value";
    }
}

}  // namespace zarnik::json
