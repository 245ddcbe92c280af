// Reading and writing records.
//
// A record lists its fields once:
//
//   struct GpuInfo {
//       std::string name; std::uint64_t vram_mb; std::string vendor;
//       static constexpr std::string_view record_name = "GpuInfo";
//       static constexpr auto fields = std::tuple{json::field("name", &GpuInfo::name), ...};
//   };
//
// Reading: a record comes as an object (keys matched exactly, unknown keys ignored, whatever
// they hold) or as an array of exactly its fields in order. `std::optional` fields may be
// missing or null; a `std::map<std::string, T>` is an object of T (a repeated key: the last
// wins). The failure texts are the reader's fixed ones ("missing field `x`", "invalid type:
// integer `5`, expected a string", "invalid length 5, expected struct X with 6 elements", ...).
// A number beyond range (json.h) fails where a field must hold it: "invalid value: integer
// `...`, expected u64" in an integer field, "number out of range" in a float or generic field
// (an integer beyond 64 bits becomes a double there).
// Writing: an object with the fields in declaration order; an absent optional is null.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "platform/json/json.h"

namespace zarnik::json {

template <class C, class T>
struct Field {
    std::string_view name;
    T C::*member;
};

template <class C, class T>
constexpr Field<C, T> field(std::string_view name, T C::*member) {
    return {name, member};
}

template <class T>
concept Record = requires {
    T::record_name;
    T::fields;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class T>
struct is_map<std::map<std::string, T>> : std::true_type {};

// Where a read failed, for readers that report positions (decode_text_located).
struct Fault {
    enum class Where {
        value,    // the value at `path` has the wrong type or value
        dup_key,  // the record at `path` repeats its field `key`
        closing,  // the record at `path` misses a field or has the wrong length
    };
    bool noted = false;  // false while nothing failed
    Path path;           // the innermost value that failed
    Where where = Where::value;
    bool container = false;  // that value is an array or an object
    std::string key;         // for dup_key
};

struct DecodeCtx {
    const DupIndex* dups = nullptr;
    Fault* fault = nullptr;      // when set, the first failure notes its place here
    const PathLink* at = nullptr;  // the path of the value being read (null: the root), for faults
    DupIndex::Place place = DupIndex::root;  // its place in `dups`
};

template <class T>
Result<T> decode(const Value& v, const DecodeCtx& ctx = {});

namespace detail {

inline void note(const DecodeCtx& ctx, const Value& v, Fault::Where where, std::string key = {}) {
    if (ctx.fault && !ctx.fault->noted)
        *ctx.fault = Fault{true, to_path(ctx.at), where, v.is_array() || v.is_object(), std::move(key)};
}

// The context for a member of the value that `ctx` reads, at `link` (which names the member).
inline DecodeCtx member(const DecodeCtx& ctx, PathLink& link) {
    link.up = ctx.at;
    const DupIndex::Place place = ctx.dups ? ctx.dups->inner(ctx.place, link.key, link.index) : DupIndex::none;
    return DecodeCtx{ctx.dups, ctx.fault, &link, place};
}

inline Error invalid_type(const Value& v, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", unexpected(v), expected));
}

template <class T>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}

template <class T>
Result<T> decode_int(const Value& v) {
    constexpr auto name = int_name<T>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return fail(fmt::format("invalid value: integer `{}`, expected {}", u, name));
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
                return fail(fmt::format("invalid value: integer `{}`, expected {}", i, name));
        } else {
            if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
                return fail(fmt::format("invalid value: integer `{}`, expected {}", i, name));
        }
        return static_cast<T>(i);
    }
    if (beyond_range(v) == BeyondRange::positive_integer || beyond_range(v) == BeyondRange::negative_integer)
        return fail(fmt::format("invalid value: integer `{}`, expected {}", number_literal(v), name));
    return invalid_type(v, name);
}

template <Record T>
Result<T> decode_record(const Value& v, const DecodeCtx& ctx) {
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(T::fields)>>;
    T out{};
    std::optional<Error> err;
    if (v.is_object()) {
        const auto one = [&](const auto& f) {
            if (err) return;
            using M = std::remove_cvref_t<decltype(out.*(f.member))>;
            const std::string key(f.name);
            if (ctx.dups && ctx.dups->has(ctx.place, key)) {
                note(ctx, v, Fault::Where::dup_key, key);
                err = fail(fmt::format("duplicate field `{}`", key));
                return;
            }
            auto it = v.find(key);
            if (it == v.end()) {
                if constexpr (!is_optional<M>::value) {
                    note(ctx, v, Fault::Where::closing);
                    err = fail(fmt::format("missing field `{}`", key));
                }
                return;
            }
            PathLink link{nullptr, f.name};
            auto r = decode<M>(*it, member(ctx, link));
            if (!r) {
                err = std::move(r).take_error();
                return;
            }
            out.*(f.member) = std::move(r).value();
        };
        std::apply([&](const auto&... f) { (one(f), ...); }, T::fields);
    } else if (v.is_array()) {
        std::size_t i = 0;
        const auto one = [&](const auto& f) {
            if (err) return;
            using M = std::remove_cvref_t<decltype(out.*(f.member))>;
            if (i >= v.size()) {
                note(ctx, v, Fault::Where::closing);
                err = fail(fmt::format("invalid length {}, expected struct {} with {} elements", i,
                                       T::record_name, n));
                return;
            }
            PathLink link{nullptr, {}, i};
            auto r = decode<M>(v[i], member(ctx, link));
            ++i;
            if (!r) {
                err = std::move(r).take_error();
                return;
            }
            out.*(f.member) = std::move(r).value();
        };
        std::apply([&](const auto&... f) { (one(f), ...); }, T::fields);
        if (!err && v.size() > n) {
            note(ctx, v, Fault::Where::closing);
            err = fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
        }
    } else {
        return invalid_type(v, fmt::format("struct {}", T::record_name));
    }
    if (err) return std::move(*err);
    return out;
}

}  // namespace detail

template <class T>
Result<T> decode_value(const Value& v, const DecodeCtx& ctx) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) return detail::invalid_type(v, "a string");
        return v.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) return detail::invalid_type(v, "a boolean");
        return v.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        return detail::decode_int<T>(v);
    } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        if (!v.is_number() && beyond_range(v) == BeyondRange::no)
            return detail::invalid_type(v, std::is_same_v<T, float> ? "f32" : "f64");
        auto d = number_as_double(v);
        if (!d) return std::move(d).take_error();
        return static_cast<T>(*d);
    } else if constexpr (std::is_same_v<T, Value>) {
        Value out = v;
        if (auto r = make_plain(out); !r) return std::move(r).take_error();
        return out;
    } else if constexpr (is_optional<T>::value) {
        if (v.is_null()) return T{};
        auto r = decode<typename T::value_type>(v, ctx);
        if (!r) return std::move(r).take_error();
        return T{std::move(r).value()};
    } else if constexpr (is_vector<T>::value) {
        if (!v.is_array()) return detail::invalid_type(v, "a sequence");
        T out;
        out.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            PathLink link{nullptr, {}, i};
            auto r = decode<typename T::value_type>(v[i], detail::member(ctx, link));
            if (!r) return std::move(r).take_error();
            out.push_back(std::move(r).value());
        }
        return out;
    } else if constexpr (is_map<T>::value) {
        if (!v.is_object()) return detail::invalid_type(v, "a map");
        T out;
        for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
            PathLink link{nullptr, k};
            auto r = decode<typename T::mapped_type>(e, detail::member(ctx, link));
            if (!r) return std::move(r).take_error();
            out.emplace(k, std::move(r).value());
        }
        return out;
    } else if constexpr (Record<T>) {
        return detail::decode_record<T>(v, ctx);
    } else {
        static_assert(sizeof(T) == 0, "no JSON reader for this type");
    }
}

template <class T>
Result<T> decode(const Value& v, const DecodeCtx& ctx) {
    auto r = decode_value<T>(v, ctx);
    if (!r) detail::note(ctx, v, Fault::Where::value);  // kept only when nothing inner noted first
    return r;
}

// Parses and reads in one step, duplicate fields included.
template <class T>
Result<T> decode_text(std::string_view text) {
    auto p = parse(text);
    if (!p) return std::move(p).take_error();
    DecodeCtx ctx{&p->dups};
    return decode<T>(p->value, ctx);
}

// The byte offset that a message about `fault` gives, in the text that was read (see
// decode_text_located).
inline std::size_t fault_offset(std::string_view text, const Fault& fault) {
    if (!fault.noted) return 0;
    std::size_t key_end = 0;
    const bool dup = fault.where == Fault::Where::dup_key;
    std::size_t* key_end_out = dup ? &key_end : nullptr;
    const Span span = locate(text, fault.path, dup ? std::string_view(fault.key) : std::string_view(), key_end_out);
    switch (fault.where) {
        case Fault::Where::value: return fault.container ? span.begin : span.end;
        case Fault::Where::closing: return span.end;
        case Fault::Where::dup_key: return key_end ? key_end : span.end;
    }
    return span.end;
}

// As decode_text, for files the program stores: every message ends with " at line L column C"
// (the column counts the bytes before the place on its line). A wrong value is placed after
// its last byte (before it when it is an array or object), a duplicated field after its second
// key, a missing field or a wrong length after the record's closing bracket. `fault`, when
// given, receives what failed, for readers that word their own messages.
template <class T>
Result<T> decode_text_located(std::string_view text, Fault* fault = nullptr) {
    auto p = parse(text);
    if (!p) return std::move(p).take_error();
    Fault local;
    Fault& f = fault ? *fault : local;
    DecodeCtx ctx{&p->dups, &f};
    auto r = decode<T>(p->value, ctx);
    if (r) return r;
    return fail(r.error() + position(text, fault_offset(text, f)));
}

template <class T>
Json encode(const T& x) {
    if constexpr (std::is_same_v<T, float>) {
        // A 32-bit float goes out as its exact 64-bit widening: 0.7f -> 0.699999988079071.
        return static_cast<double>(x);
    } else if constexpr (std::is_same_v<T, Value>) {
        return to_ordered(x);
    } else if constexpr (std::is_same_v<T, Json>) {
        return x;
    } else if constexpr (is_optional<T>::value) {
        if (!x) return nullptr;
        return encode(*x);
    } else if constexpr (is_vector<T>::value) {
        Json a = Json::array();
        for (const auto& e : x) a.push_back(encode(e));
        return a;
    } else if constexpr (Record<T>) {
        Json o = Json::object();
        std::apply([&](const auto&... f) { ((o[std::string(f.name)] = encode(x.*(f.member))), ...); },
                   T::fields);
        return o;
    } else {
        return Json(x);
    }
}

}  // namespace zarnik::json
