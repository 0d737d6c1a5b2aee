#include "http/job_id_report.h"

namespace tavrel {

void add_id_not_recorded(JsonObjectWriter& answer, std::string_view reason) {
    answer.boolean("idRecorded", false).string("idNotRecordedReason", reason);
}

void add_job_ids_not_saved(JsonObjectWriter& health, const std::optional<std::string>& problem) {
    if (problem)
        health.boolean("jobIdsSaved", false).string("jobIdsNotSavedReason", *problem);
}

std::string job_ids_saved_text(const std::optional<std::string>& problem) {
    return problem ? "No \u2014 " + *problem : "Yes";
}

}  // namespace tavrel
