#include "http/info_endpoints.h"

#include "agent_constants.h"
#include "autostart/autostart_state.h"
#include "build_settings.h"
#include "http/status_page.h"
#include "json/json_text.h"
#include "printing/printer_enumeration.h"

namespace tavrel {

Response health_response(const AgentConfig& config) {
    std::string body = "{\"ok\":true,\"name\":\"";
    body += PROGRAM_NAME;
    body += "\",\"version\":\"";
    body += VERSION;
    body += "\",\"platform\":\"";
    body += PLATFORM_NAME;
    body += "\",\"spoolerReady\":true,\"tokenRequired\":";
    body += config.token.empty() ? "false" : "true";
    // Port and session tell agents of several sessions on one machine apart.
    body += ",\"port\":";
    body += std::to_string(config.port);
    if (config.session) {
        body += ",\"session\":";
        body += config.session->label_is_number ? config.session->label
                                                : "\"" + json_escape(config.session->label) + "\"";
    }
    body += ",\"autostart\":";
    body += autostart_literal();
    body += "}";
    return Response{200, std::string(CONTENT_TYPE_JSON), std::move(body)};
}

Response printers_response() {
    const auto printers = enumerate_printers();
    if (!printers) {
        return error_response(502, printers.error());
    }
    std::string body = "{\"ok\":true,\"printers\":[";
    for (std::size_t i = 0; i < printers->size(); ++i) {
        if (i > 0)
            body += ',';
        body += '"';
        body += json_escape((*printers)[i]);
        body += '"';
    }
    body += "]}";
    return Response{200, std::string(CONTENT_TYPE_JSON), std::move(body)};
}

Response status_page_response(const AgentConfig& config) {
    const auto printers = enumerate_printers();
    const std::string_view autostart = autostart_literal();
    StatusPageValues values;
    values.port = config.port;
    values.autostart = autostart == "true"    ? "On"
                       : autostart == "false" ? "Off (run --install)"
                                              : "Unknown";
    values.printers = printers ? std::to_string(printers->size()) : "not available";
    values.token = config.token.empty() ? "Not required" : "Required";
    return Response{200, std::string(CONTENT_TYPE_HTML), render_status_page(values)};
}

}  // namespace tavrel
