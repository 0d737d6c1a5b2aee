#include "http/router.h"

#include "http/info_endpoints.h"
#include "http/policy.h"
#include "http/request_reader.h"
#include "http/response_writer.h"
#include "joblog/joblog.h"

namespace tavrel {

std::expected<void, std::string> handle_connection(platform::Socket connection,
                                                   const AgentConfig& config) {
    auto request = read_request(connection);
    if (!request) {
        log_line("bad request: " + request.error());
        return write_response(std::move(connection), error_response(400, request.error()),
                              std::nullopt);
    }
    PolicyDecision decision = apply_policy(*request, config);
    if (decision.response) {
        return write_response(std::move(connection), *decision.response, decision.allow_origin);
    }
    return write_response(std::move(connection), route_request(*request, config),
                          decision.allow_origin);
}

Response route_request(const Request& request, const AgentConfig& config) {
    const std::string method = method_name(request);
    const std::string_view route = route_of(request.path);
    if (method == "GET") {
        if (route == "/")
            return status_page_response(config);
        if (route == "/health")
            return health_response(config);
        if (route == "/printers")
            return printers_response();
    }
    return error_response(404, "Unknown route " + method + " " + std::string(route));
}

}  // namespace tavrel
