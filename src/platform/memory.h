#pragma once

namespace tavrel::platform {

// Makes large blocks (request bodies, print data) go back to the system as soon as they are
// freed, so the agent's resident memory falls back to its idle size after a large job instead of
// keeping its peak.
void return_large_blocks_to_system();

}  // namespace tavrel::platform
