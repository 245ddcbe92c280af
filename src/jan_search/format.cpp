#include "jan_search/format.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/json/json.h"
#include "platform/text/text.h"

namespace zarnik::jan_search {

namespace {

const json::Value* member(const json::Value& v, const char* key) {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

std::string string_or(const json::Value& v, const char* key, std::string_view fallback) {
    const json::Value* m = member(v, key);
    return m && m->is_string() ? m->get<std::string>() : std::string(fallback);
}

}  // namespace

std::string format_serper_results(std::string_view body, std::string_view query) {
    auto parsed = json::parse(body);
    if (!parsed) return fmt::format("Search results for \"{}\": (could not parse response)", query);
    const json::Value& root = parsed->value;

    std::string out = fmt::format("## Google Search Results: \"{}\"\n\n", query);
    const std::string lower = text::to_lower(query);
    if (std::any_of(UNIT_HINT_KEYWORDS.begin(), UNIT_HINT_KEYWORDS.end(),
                    [&](std::string_view k) { return lower.find(k) != std::string::npos; }))
        out += UNIT_HINT;

    if (const json::Value* kg = member(root, "knowledgeGraph")) {
        const json::Value* title = member(*kg, "title");
        const json::Value* desc = member(*kg, "description");
        if (title && title->is_string() && desc && desc->is_string())
            out += fmt::format("**Featured: {}** — {}\n\n", title->get<std::string>(), desc->get<std::string>());
    }

    if (const json::Value* organic = member(root, "organic"); organic && organic->is_array()) {
        const std::size_t n = std::min(organic->size(), MAX_ORGANIC);
        for (std::size_t i = 0; i < n; ++i) {
            const json::Value& r = (*organic)[i];
            out += fmt::format("{}. **{}**\n   {}\n   Source: {}\n\n", i + 1, string_or(r, "title", "(no title)"),
                               string_or(r, "snippet", "(no snippet)"), string_or(r, "link", ""));
        }
    }

    if (const json::Value* paa = member(root, "peopleAlsoAsk"); paa && paa->is_array() && !paa->empty()) {
        out += "### Related Questions:\n";
        const std::size_t n = std::min(paa->size(), MAX_QUESTIONS);
        for (std::size_t i = 0; i < n; ++i) {
            const json::Value* q = member((*paa)[i], "question");
            if (q && q->is_string()) out += "- " + q->get<std::string>() + "\n";
        }
        out += "\n";
    }
    return out;
}

}  // namespace zarnik::jan_search
