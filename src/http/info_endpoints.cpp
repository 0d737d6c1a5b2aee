#include "http/info_endpoints.h"

#include "agent_constants.h"
#include "autostart/autostart_state.h"
#include "build_settings.h"
#include "http/job_id_report.h"
#include "http/status_page.h"
#include "json/json_writer.h"
#include "printing/printer_enumeration.h"

namespace tavrel {

Response health_response(const AgentConfig& config, const JobIdStore& job_ids) {
    JsonObjectWriter body;
    body.boolean("ok", true)
        .string("name", PROGRAM_NAME)
        .string("version", VERSION)
        .string("platform", PLATFORM_NAME)
        .boolean("spoolerReady", true)
        .boolean("tokenRequired", !config.token.empty())
        // Port and session tell agents of several sessions on one machine apart.
        .number("port", config.port);
    if (config.session) {
        if (config.session->label_is_number)
            body.raw("session", config.session->label);
        else
            body.string("session", config.session->label);
    }
    body.raw("autostart", autostart_literal());
    add_job_ids_not_saved(body, job_ids.journal_problem());
    return json_response(200, std::move(body));
}

Response printers_response() {
    const auto printers = enumerate_printers();
    if (!printers) {
        return error_response(502, printers.error());
    }
    return json_response(200,
                         JsonObjectWriter().boolean("ok", true).strings("printers", *printers));
}

Response status_page_response(const AgentConfig& config, const JobIdStore& job_ids) {
    const auto printers = enumerate_printers();
    const std::string_view autostart = autostart_literal();
    StatusPageValues values;
    values.port = config.port;
    values.autostart = autostart == "true"    ? "On"
                       : autostart == "false" ? "Off (run --install)"
                                              : "Unknown";
    values.printers = printers ? std::to_string(printers->size()) : "not available";
    values.token = config.token.empty() ? "Not required" : "Required";
    values.job_ids = job_ids_saved_text(job_ids.journal_problem());
    return Response{200, std::string(CONTENT_TYPE_HTML), render_status_page(values)};
}

}  // namespace tavrel
