#include "http/info_endpoints.h"

#include "agent_constants.h"
#include "autostart/autostart_state.h"
#include "build_settings.h"
#include "crypto/hmac_sha256.h"
#include "event_log/event_log.h"
#include "http/job_id_report.h"
#include "http/status_page.h"
#include "json/json_writer.h"
#include "platform/connection_owner.h"
#include "printing/printer_enumeration.h"
#include "session/session_port.h"

namespace tavrel {

std::expected<std::string, std::string> token_proof(std::string_view token,
                                                    std::string_view challenge,
                                                    std::uint16_t port) {
    const std::string message = std::string(challenge) + ":" + std::to_string(port);
    const auto mac = hmac_sha256(token, message);
    if (!mac)
        return std::unexpected(mac.error());
    return to_hex(*mac);
}

Response health_response(const AgentConfig& config, const JobIdStore& job_ids,
                         std::optional<std::string_view> challenge, bool from_page) {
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
    // Before the members that end the answer, which callers look for at its end.
    if (!from_page && config.log_file)
        body.string("logFile", *config.log_file);
    body.raw("autostart", autostart_literal());
    add_job_ids_not_saved(body, job_ids.journal_problem());
    if (challenge && !config.token.empty()) {
        if (const auto proof = token_proof(config.token, *challenge, config.port))
            body.string("proof", *proof);
        else
            log_line("could not answer a page's challenge: " + proof.error());
    }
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
    if (config.token_from_policy)
        values.token += " (policy)";
    values.port_from_policy = config.port_from_policy;
    values.job_ids = job_ids_saved_text(job_ids.journal_problem());
    if (const auto note =
            impostor_note(!config.token.empty(), platform::other_users_logged_on().value_or(false)))
        values.warning = *note;
    values.in_terminal = config.in_terminal;
    return Response{200, std::string(CONTENT_TYPE_HTML), render_status_page(values)};
}

}  // namespace tavrel
