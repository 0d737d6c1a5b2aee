#include "platform/embedded_starter.h"

namespace tavrel::platform {

std::optional<std::string_view> embedded_starter() {
    return std::nullopt;
}

}  // namespace tavrel::platform
