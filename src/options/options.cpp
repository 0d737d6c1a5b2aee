#include "options/options.h"

#include <string_view>

#include "text/decimal.h"
#include "text/utf8.h"

namespace tavrel {
namespace {

void set_port(AgentOptions& options, std::string_view text) {
    if (const auto port = port_setting(text)) {
        options.port = *port;
        options.given.port = true;
    }
}

void set_port_count(AgentOptions& options, std::string_view text) {
    if (const auto count = port_count_setting(text)) {
        options.port_count = *count;
        options.given.port_count = true;
    }
}

void add_origins(AgentOptions& options, std::vector<std::string> origins) {
    for (auto& origin : origins) {
        options.extra_origins.push_back(std::move(origin));
        options.given.origins = true;
    }
}

void apply_environment(AgentOptions& options, const EnvironmentLookup& environment) {
    if (const auto port = environment("TAVREL_PRINT_AGENT_PORT")) {
        set_port(options, *port);
    }
    if (const auto count = environment("TAVREL_PRINT_AGENT_PORT_COUNT")) {
        set_port_count(options, *count);
    }
    if (auto token = environment("TAVREL_PRINT_AGENT_TOKEN")) {
        options.token = std::move(*token);
        options.given.token = true;
    }
    if (const auto origins = environment("TAVREL_PRINT_AGENT_ORIGINS")) {
        add_origins(options, origins_setting(*origins));
    }
}

bool* flag_for(AgentOptions& o, std::string_view arg) {
    struct Flag {
        std::string_view name;
        bool AgentOptions::*field;
    };
    static constexpr Flag FLAGS[] = {
        {"--help", &AgentOptions::help},
        {"-h", &AgentOptions::help},
        {"--version", &AgentOptions::version},
        {"-V", &AgentOptions::version},
        {"--list-printers", &AgentOptions::list_printers},
        {"--hidden", &AgentOptions::hidden},
        {"--quiet", &AgentOptions::quiet},
        {"--installed", &AgentOptions::installed},
        {"--install", &AgentOptions::install},
        {"--visible", &AgentOptions::visible},
        {"--startup-folder", &AgentOptions::startup_folder},
        {"--no-fallback", &AgentOptions::no_fallback},
        {"--status", &AgentOptions::status},
        {"--stop", &AgentOptions::stop},
        {"--remove", &AgentOptions::remove},
        {"--setup", &AgentOptions::setup},
        {"--uninstall", &AgentOptions::uninstall},
        {"--purge", &AgentOptions::purge},
        {"--supervise", &AgentOptions::supervise},
        {"--all-users", &AgentOptions::all_users},
    };
    for (const auto& flag : FLAGS) {
        if (flag.name == arg)
            return &(o.*flag.field);
    }
    return nullptr;
}

void apply_value_option(AgentOptions& options, std::string_view name, const std::string& value) {
    if (name == "--port" || name == "-p") {
        set_port(options, value);
    } else if (name == "--port-count") {
        set_port_count(options, value);
    } else if (name == "--token" || name == "-t") {
        options.token = value;
        options.given.token = true;
    } else if (name == "--allow-origin") {
        if (auto origin = path_setting(value))
            add_origins(options, {std::move(*origin)});
    } else if (name == "--log") {
        if (auto path = path_setting(value)) {
            options.log_file = std::move(*path);
            options.given.log_file = true;
        }
    } else if (name == "--journal") {
        if (auto path = path_setting(value)) {
            options.journal_file = std::move(*path);
            options.given.journal_file = true;
        }
    } else if (name == "--log-max-bytes") {
        if (const auto bytes = log_max_bytes_setting(value)) {
            options.log_max_bytes = *bytes;
            options.given.log_max_bytes = true;
        }
    }
}

bool is_value_option(std::string_view name) {
    return name == "--port" || name == "-p" || name == "--port-count" || name == "--token" ||
           name == "-t" || name == "--allow-origin" || name == "--log" ||
           name == "--log-max-bytes" || name == "--journal";
}

}  // namespace

std::optional<std::uint16_t> port_setting(std::string_view text) {
    const auto port = parse_decimal_u16(text);
    if (port && *port != 0)
        return port;
    return std::nullopt;
}

std::optional<std::uint16_t> port_count_setting(std::string_view text) {
    const auto count = parse_decimal_u16(text);
    if (count && *count != 0 && *count <= MAX_PORT_COUNT)
        return count;
    return std::nullopt;
}

std::optional<std::uint64_t> log_max_bytes_setting(std::string_view text) {
    const auto bytes = parse_decimal_u64(text);
    if (bytes && *bytes != 0)
        return bytes;
    return std::nullopt;
}

std::optional<std::string> path_setting(std::string_view text) {
    const auto trimmed = trim_unicode_space(text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

std::vector<std::string> origins_setting(std::string_view text) {
    std::vector<std::string> origins;
    while (true) {
        const auto comma = text.find(',');
        if (auto origin = path_setting(text.substr(0, comma)))
            origins.push_back(std::move(*origin));
        if (comma == std::string_view::npos)
            return origins;
        text.remove_prefix(comma + 1);
    }
}

AgentOptions parse_options(const std::vector<std::string>& arguments,
                           const EnvironmentLookup& environment) {
    AgentOptions options;
    apply_environment(options, environment);
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        if (bool* flag = flag_for(options, arg)) {
            *flag = true;
        } else if (is_value_option(arg)) {
            if (i + 1 < arguments.size()) {
                ++i;
                apply_value_option(options, arg, arguments[i]);
            }
        }
    }
    return options;
}

}  // namespace tavrel
