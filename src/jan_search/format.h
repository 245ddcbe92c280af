// The Markdown text a Serper answer becomes for the model.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace zarnik::jan_search {

// Vietnamese results write numbers the other way round; prices need their unit explained.
inline constexpr std::string_view UNIT_HINT =
    "⚠️ Lưu ý đơn vị (quan trọng): Trong kết quả tìm kiếm Việt Nam, dấu chấm/phẩy dùng ngược với quốc tế. "
    "'184,000' nghĩa là 184.000 (một trăm tám mươi tư nghìn). Giá vàng Việt Nam: đơn vị là VND/lượng "
    "(1 lượng = 37.5g). '184,000' hoặc '18,400,000' đều là giá mỗi lượng vàng (khoảng 184 triệu đồng). "
    "XAU/USD '5,278' nghĩa là 5.278 USD/ounce. Hãy giải thích rõ đơn vị khi trả lời.\n\n";
inline constexpr std::array<std::string_view, 7> UNIT_HINT_KEYWORDS = {"vàng", "gold", "giá",        "đô",
                                                                       "usd",  "tỷ giá", "chứng khoán"};

inline constexpr std::size_t MAX_ORGANIC = 8;
inline constexpr std::size_t MAX_QUESTIONS = 3;

// Never fails: a body that is not JSON gives a one-line note.
std::string format_serper_results(std::string_view body, std::string_view query);

}  // namespace zarnik::jan_search
