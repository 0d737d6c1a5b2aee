#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_writer.h"

namespace tavrel {

inline constexpr std::string_view CONTENT_TYPE_JSON = "application/json; charset=utf-8";
inline constexpr std::string_view CONTENT_TYPE_HTML = "text/html; charset=utf-8";

struct Response {
    std::uint16_t status = 200;
    std::string content_type{CONTENT_TYPE_JSON};
    std::string body;
};

// A JSON answer with the JSON content type.
Response json_response(std::uint16_t status, JsonObjectWriter body);

// The members every error answer starts with, "ok" false and the message; an answer that says
// more adds its members after them.
JsonObjectWriter error_members(std::string_view message);

// Every error answer: {"ok":false,"error":"{message}"} with the JSON content type.
Response error_response(std::uint16_t status, std::string_view message);

}  // namespace tavrel
