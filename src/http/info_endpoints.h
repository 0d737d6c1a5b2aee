#pragma once

#include "http/agent_config.h"
#include "http/response.h"
#include "jobs/job_ids.h"

namespace tavrel {

// Both say when `job_ids` are not being saved across restarts.
Response health_response(const AgentConfig& config, const JobIdStore& job_ids);
Response printers_response();
Response status_page_response(const AgentConfig& config, const JobIdStore& job_ids);

}  // namespace tavrel
