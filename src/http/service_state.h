#pragma once

#include <cstddef>

#include "http/memory_budget.h"
#include "http/prints_under_way.h"
#include "http/request_gate.h"
#include "http/session_guard.h"
#include "jobs/job_ids.h"

namespace tavrel {

// What connection threads share besides the configuration: made once by the accept loop.
struct ServiceState {
    explicit ServiceState(std::size_t memory_budget_bytes) : budget(memory_budget_bytes) {}
    MemoryBudget budget;
    JobIdStore job_ids;
    SessionLogLimits session_log;
    AgentPortMemory agent_ports;
    RequestGate requests;
    PrintsUnderWay prints;
};

}  // namespace tavrel
