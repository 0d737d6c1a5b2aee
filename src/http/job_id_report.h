#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json_writer.h"

// How the agent tells the page, /health and the status page that job ids are not being saved: a
// till keeps printing without a working journal, but nobody may believe a retry is safe.
namespace tavrel {

// Members added to a printed job's answer when its id's "sending" record is not in the journal:
// "idRecorded":false and "idNotRecordedReason" with `reason`. After a restart a retry of that id
// would print again.
void add_id_not_recorded(JsonObjectWriter& answer, std::string_view reason);

// Members added to /health while job ids are not being saved: "jobIdsSaved":false and
// "jobIdsNotSavedReason" with `problem`. Nothing while they are.
void add_job_ids_not_saved(JsonObjectWriter& health, const std::optional<std::string>& problem);

// The status page's value for "Job ids saved across restarts".
std::string job_ids_saved_text(const std::optional<std::string>& problem);

}  // namespace tavrel
