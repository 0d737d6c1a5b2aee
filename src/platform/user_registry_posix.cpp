#include "platform/user_registry.h"

namespace tavrel::platform {
namespace {

std::unexpected<std::string> no_registry() {
    return std::unexpected(std::string("This system has no registry."));
}

}  // namespace

std::expected<void, std::string> write_user_registry_values(const std::string&,
                                                            const std::vector<RegistryValue>&) {
    return no_registry();
}

std::expected<std::optional<std::string>, std::string> read_user_registry_string(
    const std::string&, const std::string&) {
    return no_registry();
}

std::expected<void, std::string> delete_user_registry_value(const std::string&,
                                                            const std::string&) {
    return no_registry();
}

std::expected<void, std::string> delete_user_registry_key(const std::string&) {
    return no_registry();
}

std::expected<void, std::string> write_machine_registry_values(const std::string&,
                                                               const std::vector<RegistryValue>&) {
    return no_registry();
}

std::expected<std::optional<std::string>, std::string> read_machine_registry_string(
    const std::string&, const std::string&) {
    return no_registry();
}

std::expected<void, std::string> delete_machine_registry_key(const std::string&) {
    return no_registry();
}

}  // namespace tavrel::platform
