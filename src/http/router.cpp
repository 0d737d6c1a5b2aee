#include "http/router.h"

#include <new>

#include "event_log/event_log.h"
#include "http/info_endpoints.h"
#include "http/policy.h"
#include "http/print_endpoint.h"
#include "http/printer_status_endpoint.h"
#include "http/prints_under_way.h"
#include "http/request_reader.h"
#include "http/response_writer.h"
#include "http/session_guard.h"
#include "settings/settings_watch.h"
#include "text/excerpt.h"

namespace tavrel {

const AgentConfig& settings_for_request(const AgentConfig& config,
                                        std::shared_ptr<const AgentConfig>& holder) {
    if (config.settings_watch)
        holder = config.settings_watch->current();
    return holder ? *holder : config;
}

std::expected<void, std::string> handle_connection(platform::Socket connection,
                                                   const AgentConfig& config, ServiceState& state) {
    const SessionCheck session = check_connection_session(connection, config, state.session_log);
    switch (session.verdict) {
        case ConnectionVerdict::other_session:
            return answer_other_session(std::move(connection), config, state, session.client);
        case ConnectionVerdict::client_gone:
            // Nothing is printed or remembered for it; the socket closes as this returns.
            return {};
        case ConnectionVerdict::serve:
            break;
    }
    return serve_connection(std::move(connection), config, state);
}

std::expected<void, std::string> answer_other_session(platform::Socket connection,
                                                      const AgentConfig& started_with,
                                                      ServiceState& state,
                                                      platform::SessionKey client) {
    const auto deadline = RequestReader::Clock::now() + OTHER_SESSION_HEAD_DEADLINE;
    RequestReader reader(connection, deadline);
    const auto answer = [&](const Response& response,
                            const std::optional<std::string>& allow_origin) {
        auto written = write_response(connection, response, allow_origin);
        if (!reader.complete())
            drain_and_close(std::move(connection));
        return written;
    };
    // Another user's page gets nothing from this agent but the news that it is the wrong one; a
    // connection that has not sent its head in time, not even that.
    const auto request = reader.read_head();
    std::shared_ptr<const AgentConfig> newer;
    const AgentConfig& config = settings_for_request(started_with, newer);
    if (!request) {
        if (RequestReader::Clock::now() >= deadline)
            return {};
        log_line("bad request: " + request.error());
        return answer(error_response(400, request.error()), std::nullopt);
    }
    return answer(
        refuse_other_session(client, config, state.agent_ports),
        origin_allowed(request->origin, config.extra_origins) ? request->origin : std::nullopt);
}

std::expected<void, std::string> serve_connection(platform::Socket connection,
                                                  const AgentConfig& started_with,
                                                  ServiceState& state, ConnectionSlot* slot) {
    RequestReader reader(connection, RequestReader::Clock::now() + REQUEST_DEADLINE);
    bool answering = false;
    const auto answer = [&](const Response& response,
                            const std::optional<std::string>& allow_origin) {
        answering = true;
        auto written = write_response(connection, response, allow_origin);
        if (!reader.complete())
            drain_and_close(std::move(connection));
        return written;
    };
    const auto bad_request = [&](const std::string& message,
                                 const std::optional<std::string>& allow_origin) {
        log_line("bad request: " + message);
        return answer(error_response(400, message), allow_origin);
    };
    const auto serve = [&]() -> std::expected<void, std::string> {
        auto request = reader.read_head();
        if (slot != nullptr)
            slot->request_arrived();
        if (!request)
            return bad_request(request.error(), std::nullopt);
        // A request that has arrived meets the settings of this moment: an administrator's new
        // token or origins list counts from the next request on.
        std::shared_ptr<const AgentConfig> newer;
        const AgentConfig& config = settings_for_request(started_with, newer);
        // Once the head is known, an allowed page may read why its request failed.
        const std::optional<std::string> readable_by =
            origin_allowed(request->origin, config.extra_origins) ? request->origin : std::nullopt;
        // From here until the answer is written a stop waits for this request; once the agent is
        // stopping it takes no new one.
        const GateTicket ticket(state.requests);
        if (!ticket.admitted())
            return answer(error_response(503, std::string(STOPPING_MESSAGE)), readable_by);
        if (reader.body_too_large())
            return bad_request(std::string(BODY_TOO_LARGE), readable_by);
        // Host, origin and token are decided on the head alone: a refused page's body is never
        // read.
        PolicyDecision decision = apply_policy(*request, config);
        if (decision.response)
            return answer(*decision.response, decision.allow_origin);

        // The body's memory is taken as its bytes arrive: a connection that announces a large
        // body and then trickles holds only what it has sent.
        auto body_reservation = MemoryReservation::empty(state.budget);
        if (!reader.complete()) {
            if (auto body = reader.read_body(*request, &body_reservation); !body) {
                if (!reader.out_of_memory())
                    return bad_request(body.error(), decision.allow_origin);
                log_line("refused a request of " + std::to_string(reader.body_length()) +
                         " bytes: the memory for large requests is in use");
                return answer(error_response(503, BUSY_MESSAGE), decision.allow_origin);
            }
        }
        PageUnderWay page(state.prints, connection, decision.allow_origin);
        request->page = &page;
        const Response response = route_request(*request, config, state);
        // A stop that cut the print off has answered the page itself.
        if (!page.may_answer())
            return std::unexpected(std::string("the print was cut off by the stop"));
        return answer(response, decision.allow_origin);
    };
    // Memory the budget did not foresee may still run out: that request is refused, the agent
    // and every other request go on.
    try {
        return serve();
    } catch (const std::bad_alloc&) {
        if (answering)
            return std::unexpected(std::string("out of memory while answering"));
        log_line("refused a request: the memory it needs is not available now");
        return answer(error_response(503, BUSY_MESSAGE), std::nullopt);
    }
}

Response route_request(const Request& request, const AgentConfig& config, ServiceState& state) {
    const std::string method = method_name(request);
    const std::string_view route = route_of(request.path);
    if (method == "GET") {
        if (route == "/")
            return status_page_response(config, state.job_ids);
        if (route == "/health")
            return health_response(config, state.job_ids, health_challenge(request.path),
                                   request.origin.has_value());
        if (route == "/printers")
            return printers_response();
    } else if (method == "POST" && route == "/print") {
        return handle_print(request, state);
    } else if (method == "POST" && route == "/printer-status") {
        return handle_printer_status(request, state);
    }
    return error_response(404, "Unknown route " + excerpt(method) + " " + excerpt(route));
}

}  // namespace tavrel
