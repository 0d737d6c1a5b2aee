#pragma once

#include <cstring>
#include <optional>

#include "platform/socket.h"

namespace tavrel::platform {

// The first entry of a resolver result (addrinfo or ADDRINFOW); none when the result holds no
// address or one larger than SocketAddress can keep.
template <typename AddressInfo>
[[nodiscard]] std::optional<SocketAddress> first_address(const AddressInfo* list) {
    if (list == nullptr || list->ai_addr == nullptr ||
        list->ai_addrlen > sizeof(SocketAddress::storage)) {
        return std::nullopt;
    }
    SocketAddress address;
    address.length = list->ai_addrlen;
    std::memcpy(address.storage.data(), list->ai_addr, list->ai_addrlen);
    return address;
}

}  // namespace tavrel::platform
