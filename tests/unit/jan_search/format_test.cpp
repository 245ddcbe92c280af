#include <gtest/gtest.h>

#include "jan_search/format.h"
#include "platform/json/json.h"

namespace zarnik::jan_search {
namespace {

std::string organic(int n) {
    json::Value arr = json::Value::array();
    for (int i = 1; i <= n; ++i)
        arr.push_back({{"title", "T" + std::to_string(i)}, {"snippet", "S" + std::to_string(i)},
                       {"link", "https://e/" + std::to_string(i)}});
    return json::dump(json::Value{{"organic", arr}});
}

TEST(Format, WholeAnswer) {
    const std::string body = R"({"knowledgeGraph":{"title":"Hà Nội","description":"Thủ đô"},
        "organic":[{"title":"A","snippet":"a & <b>","link":"https://a"},{"snippet":"no title","link":5},{}],
        "peopleAlsoAsk":[{"question":"Q1?"},{"nope":1},{"question":"Q3?"},{"question":"Q4?"}],
        "searchParameters":{"q":"x"}})";
    EXPECT_EQ(format_serper_results(body, "thời tiết"),
              "## Google Search Results: \"thời tiết\"\n\n"
              "**Featured: Hà Nội** — Thủ đô\n\n"
              "1. **A**\n   a & <b>\n   Source: https://a\n\n"
              "2. **(no title)**\n   no title\n   Source: \n\n"
              "3. **(no title)**\n   (no snippet)\n   Source: \n\n"
              "### Related Questions:\n- Q1?\n- Q3?\n\n");
}

TEST(Format, LimitsAndEmptySections) {
    const std::string twelve = format_serper_results(organic(12), "q");
    EXPECT_NE(twelve.find("8. **T8**\n   S8\n   Source: https://e/8\n\n"), std::string::npos);
    EXPECT_EQ(twelve.find("9. **"), std::string::npos);
    EXPECT_EQ(format_serper_results(R"({"peopleAlsoAsk":[]})", "q"), "## Google Search Results: \"q\"\n\n");
    const std::string five = format_serper_results(
        R"({"peopleAlsoAsk":[{"question":"1"},{"question":"2"},{"question":"3"},{"question":"4"},{"question":"5"}]})",
        "q");
    EXPECT_EQ(five, "## Google Search Results: \"q\"\n\n### Related Questions:\n- 1\n- 2\n- 3\n\n");
    // A featured entry needs both texts.
    EXPECT_EQ(format_serper_results(R"({"knowledgeGraph":{"title":"only"}})", "q"), "## Google Search Results: \"q\"\n\n");
    EXPECT_EQ(format_serper_results("[1,2]", "q"), "## Google Search Results: \"q\"\n\n");
    EXPECT_EQ(format_serper_results("<html>oops", "x\"y"), "Search results for \"x\"y\": (could not parse response)");
}

TEST(Format, UnitHintByKeyword) {
    EXPECT_EQ(UNIT_HINT.size(), 473u);  // the two line feeds included
    EXPECT_EQ(UNIT_HINT.substr(0, 6), "\u26A0\uFE0F");
    EXPECT_EQ(UNIT_HINT.substr(UNIT_HINT.size() - 2), "\n\n");
    const struct {
        const char* query;
        bool hint;
    } cases[] = {
        {"Giá vàng hôm nay", true}, {"tỷ giá USD", true},    {"GOLD price", true}, {"ĐÔ LA Mỹ", true},
        {"Chứng Khoán VN", true},   {"thời tiết Hà Nội", false}, {"weather in Hanoi", false},
    };
    for (const auto& c : cases) {
        const std::string out = format_serper_results("{}", c.query);
        const bool has = out.find(UNIT_HINT) != std::string::npos;
        EXPECT_EQ(has, c.hint) << c.query;
        if (has) {
            EXPECT_EQ(out.find(UNIT_HINT), out.find("\n\n") + 2) << c.query;
        }
    }
}

}  // namespace
}  // namespace zarnik::jan_search
