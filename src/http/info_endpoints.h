#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/agent_config.h"
#include "http/response.h"
#include "jobs/job_ids.h"

namespace tavrel {

// Says, as the status page does, when `job_ids` are not being saved across restarts. With a
// page's challenge and a token set, the answer carries "proof": the hex HMAC-SHA256 of
// "<challenge>:<port>" keyed with the token, which only an agent that knows the token can give.
// A request from a local program (`from_page` false) also learns the log file, as "logFile";
// web pages never see the user's paths.
Response health_response(const AgentConfig& config, const JobIdStore& job_ids,
                         std::optional<std::string_view> challenge = std::nullopt,
                         bool from_page = true);

// The proof of knowing `token` for one challenge on one port.
[[nodiscard]] std::expected<std::string, std::string> token_proof(std::string_view token,
                                                                  std::string_view challenge,
                                                                  std::uint16_t port);
Response printers_response();
Response status_page_response(const AgentConfig& config, const JobIdStore& job_ids);

}  // namespace tavrel
