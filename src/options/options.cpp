#include "options/options.h"

#include <string_view>

#include "text/decimal.h"
#include "text/utf8.h"

namespace tavrel {
namespace {

void set_port(AgentOptions& options, std::string_view text) {
    const auto port = parse_decimal_u16(text);
    if (port && *port != 0) {
        options.port = *port;
    }
}

void set_port_count(AgentOptions& options, std::string_view text) {
    const auto count = parse_decimal_u16(text);
    if (count && *count != 0 && *count <= MAX_PORT_COUNT) {
        options.port_count = *count;
    }
}

void add_origin(AgentOptions& options, std::string_view text) {
    const auto origin = trim_unicode_space(text);
    if (!origin.empty()) {
        options.extra_origins.emplace_back(origin);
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
    }
    if (const auto origins = environment("TAVREL_PRINT_AGENT_ORIGINS")) {
        std::string_view rest = *origins;
        while (true) {
            const auto comma = rest.find(',');
            add_origin(options, rest.substr(0, comma));
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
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
    } else if (name == "--allow-origin") {
        add_origin(options, value);
    } else if (name == "--log") {
        const auto path = trim_unicode_space(value);
        if (!path.empty())
            options.log_file = std::string(path);
    } else if (name == "--journal") {
        const auto path = trim_unicode_space(value);
        if (!path.empty())
            options.journal_file = std::string(path);
    } else if (name == "--log-max-bytes") {
        const auto bytes = parse_decimal_u64(value);
        if (bytes && *bytes != 0)
            options.log_max_bytes = *bytes;
    }
}

bool is_value_option(std::string_view name) {
    return name == "--port" || name == "-p" || name == "--port-count" || name == "--token" ||
           name == "-t" || name == "--allow-origin" || name == "--log" ||
           name == "--log-max-bytes" || name == "--journal";
}

}  // namespace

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
