#include <gtest/gtest.h>

#include "platform/json/record.h"

namespace zarnik {
namespace {

TEST(RecordJson, FloatsGoOutAsTheirWidening) {
    EXPECT_EQ(json::dump(json::encode(0.7f)), "0.699999988079071");
    EXPECT_EQ(json::dump(json::encode(1.0f)), "1.0");
    EXPECT_EQ(json::dump(json::encode(std::optional<float>{})), "null");
}

TEST(RecordJson, GenericValuesSortByBytes) {
    json::Value v = json::Value::object();
    v["b"] = 1;
    v["B"] = 2;
    v["é"] = 3;  // 0xC3 sorts after every ASCII byte
    v["a"] = 4;
    EXPECT_EQ(json::dump(json::to_ordered(v)), R"({"B":2,"a":4,"b":1,"é":3})");
}

TEST(RecordJson, NonAsciiUnescapedAndInvalidUtf8Replaced) {
    json::Json j = std::string("Đang \xff");
    EXPECT_EQ(json::dump(j), "\"Đang \xEF\xBF\xBD\"");
}

TEST(RecordJson, ParseErrorsAreValuesInTheReadersWords) {
    EXPECT_EQ(json::parse("{").error(), "EOF while parsing an object at line 1 column 1");
    EXPECT_EQ(json::parse("{} x").error(), "trailing characters at line 1 column 4");
    EXPECT_EQ(json::parse("<html>Bad Gateway</html>").error(), "expected value at line 1 column 1");
    EXPECT_TRUE(json::parse(" {} \n").ok());
}

}  // namespace
}  // namespace zarnik
