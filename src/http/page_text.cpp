#include "http/page_text.h"

namespace tavrel {

std::optional<std::string_view> oversized_page_text(const PageTexts& texts) {
    const auto over = [](const std::optional<std::string_view>& text, std::size_t bound) {
        return text && text->size() > bound;
    };
    if (over(texts.ip, MAX_IP_BYTES))
        return IP_TOO_LONG;
    if (over(texts.os_printer_name, MAX_PRINTER_NAME_BYTES))
        return PRINTER_NAME_TOO_LONG;
    if (over(texts.doc_name, MAX_DOC_NAME_BYTES))
        return DOC_NAME_TOO_LONG;
    return std::nullopt;
}

}  // namespace tavrel
