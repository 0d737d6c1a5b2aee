// The agent's real listener and router with the session check on or off, for
// bench/session_check_bench.sh: the product always checks when it knows its own session, so the
// comparison needs a program of its own rather than a switch in the product.
//
//   tavrel_session_check_agent PORT on|off
#include <atomic>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>

#include "event_log/event_log.h"
#include "http/agent_config.h"
#include "http/listener.h"
#include "platform/connection_owner.h"
#include "platform/socket.h"

int main(int argc, char** argv) {
    unsigned port = 0;
    const std::string_view port_text = argc == 3 ? argv[1] : "";
    const std::string_view check = argc == 3 ? argv[2] : "";
    if (std::from_chars(port_text.data(), port_text.data() + port_text.size(), port).ec !=
            std::errc{} ||
        port == 0 || port > 65535 || (check != "on" && check != "off")) {
        std::fputs("usage: tavrel_session_check_agent PORT on|off\n", stderr);
        return 2;
    }
    tavrel::set_log_quiet();
    tavrel::AgentConfig config;
    config.port = static_cast<std::uint16_t>(port);
    if (check == "on") {
        auto session = tavrel::platform::own_session();
        if (!session) {
            std::fprintf(stderr, "no own session: %s\n", session.error().c_str());
            return 1;
        }
        config.session = std::move(*session);
    }
    tavrel::platform::start_sockets();
    auto listener = tavrel::platform::listen_on_loopback(config.port, tavrel::LISTEN_BACKLOG);
    if (!listener) {
        std::fprintf(stderr, "cannot listen: %s\n", listener.error().text().c_str());
        return 1;
    }
    std::printf("listening on %u with the session check %s\n", port, check.data());
    std::fflush(stdout);
    const std::atomic<bool> forever{true};
    tavrel::serve_connections(*listener, std::make_shared<const tavrel::AgentConfig>(config),
                              std::make_shared<tavrel::ServiceState>(config.memory_budget_bytes),
                              std::make_shared<tavrel::InFlightCounter>(0), forever);
    return 1;
}
