#pragma once

#include "http/agent_config.h"
#include "http/response.h"

namespace tavrel {

Response health_response(const AgentConfig& config);
Response printers_response();
Response status_page_response(const AgentConfig& config);

}  // namespace tavrel
