#include <windows.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "platform/machine_policy.h"
#include "platform/os_error.h"
#include "platform/wide_text_windows.h"
#include "text/utf8.h"

namespace tavrel::platform {
namespace {

constexpr const wchar_t* POLICY_KEY = L"SOFTWARE\\Policies\\Tavrel\\PrintAgent";

struct PolicyRegistryValue {
    DWORD type = REG_NONE;
    std::wstring text;  // REG_SZ; REG_MULTI_SZ with its strings split at L'\0'
    DWORD number = 0;   // REG_DWORD
};

// None when the value is missing.
std::expected<std::optional<PolicyRegistryValue>, std::string> read_policy_value(
    const wchar_t* name) {
    PolicyRegistryValue value;
    DWORD size = 0;
    LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, POLICY_KEY, name, RRF_RT_ANY | RRF_NOEXPAND,
                                  &value.type, nullptr, &size);
    for (int attempt = 0; attempt < 4 && status == ERROR_SUCCESS; ++attempt) {
        std::wstring buffer(size / sizeof(wchar_t) + 2, L'\0');
        DWORD buffer_size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
        status = RegGetValueW(HKEY_LOCAL_MACHINE, POLICY_KEY, name, RRF_RT_ANY | RRF_NOEXPAND,
                              &value.type, buffer.data(), &buffer_size);
        if (status == ERROR_SUCCESS) {
            if (value.type == REG_DWORD) {
                std::memcpy(&value.number, buffer.data(), sizeof value.number);
            } else {
                buffer.resize(buffer_size / sizeof(wchar_t));
                while (!buffer.empty() && buffer.back() == L'\0')
                    buffer.pop_back();
                value.text = std::move(buffer);
            }
            return value;
        }
        if (status == ERROR_MORE_DATA) {
            size = buffer_size;
            status = ERROR_SUCCESS;
        }
    }
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND)
        return std::optional<PolicyRegistryValue>();
    return std::unexpected(os_error_text(static_cast<int>(status)));
}

}  // namespace

std::expected<MachinePolicyText, std::string> machine_policy_text() {
    MachinePolicyText policy{.location = "HKLM\\SOFTWARE\\Policies\\Tavrel\\PrintAgent",
                             .pieces = {}};
    struct Known {
        const wchar_t* name;
        const char* utf8_name;
        const char* key;
    };
    for (const Known& known : {Known{L"Port", "Port", "port"}, Known{L"Token", "Token", "token"},
                               Known{L"Origins", "Origins", "origins"}}) {
        const auto fault = [&](const std::string& why) {
            return std::unexpected(policy.location + ", value " + known.utf8_name + ": " + why);
        };
        auto value = read_policy_value(known.name);
        if (!value)
            return fault("cannot be read: " + value.error());
        if (!*value)
            continue;
        std::string text;
        const bool is_port = std::string_view(known.key) == "port";
        if (is_port) {
            if ((*value)->type != REG_DWORD)
                return fault("is not a REG_DWORD");
            text = std::to_string((*value)->number);
        } else if ((*value)->type == REG_SZ) {
            text = wide_to_utf8((*value)->text);
        } else if ((*value)->type == REG_MULTI_SZ && std::string_view(known.key) == "origins") {
            // One origin per string: the file's list separates them with commas.
            std::wstring_view rest = (*value)->text;
            while (!rest.empty()) {
                const auto end = rest.find(L'\0');
                const std::wstring_view one = rest.substr(0, end);
                if (!one.empty())
                    text += (text.empty() ? "" : ", ") + wide_to_utf8(std::wstring(one));
                rest.remove_prefix(end == std::wstring_view::npos ? rest.size() : end + 1);
            }
        } else {
            return fault(std::string("is not a REG_SZ") +
                         (std::string_view(known.key) == "origins" ? " or REG_MULTI_SZ" : ""));
        }
        // A line break would add a line of its own to the settings text.
        if (has_control_character(text))
            return fault("holds a line break or another control character");
        policy.pieces.push_back(
            PolicyPiece{.name = known.utf8_name, .text = std::string(known.key) + " = " + text});
    }
    return policy;
}

}  // namespace tavrel::platform
