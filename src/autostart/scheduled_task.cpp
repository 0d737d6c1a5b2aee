#include "autostart/scheduled_task.h"

#include "autostart/locations.h"
#include "autostart/schtasks.h"
#include "autostart/task_definition.h"
#include "platform/files.h"
#include "platform/user_account.h"

namespace tavrel {

std::expected<void, std::string> register_task(const std::string& executable,
                                               const std::vector<std::string>& arguments) {
    const auto user = platform::current_user_account();
    if (!user) {
        return std::unexpected("could not tell the current user's account: " + user.error());
    }
    const std::string definition = task_definition_xml(executable, arguments, *user);
    const std::string file = task_definition_file();
    if (auto folder = platform::create_folders(platform::parent_folder(file)); !folder) {
        return std::unexpected("could not write " + file + ": " + folder.error().text());
    }
    if (auto written = platform::write_file(file, task_definition_file_bytes(definition));
        !written) {
        return std::unexpected("could not write " + file + ": " + written.error().text());
    }
    const auto created = run_schtasks({"/Create", "/TN", TASK_NAME, "/XML", file, "/F"});
    // Only a copy of what was handed over; one left behind is overwritten by the next install.
    (void)platform::delete_file(file);
    if (!created) {
        return std::unexpected(created.error());
    }
    // The exit code of /Create is not trusted either way: an earlier task of the same name
    // still counts, and a reported success without a task does not.
    if (task_registered()) {
        return {};
    }
    return std::unexpected(schtasks_failure_text(*created));
}

bool task_registered() {
    // The tool lists a task it found by its name (names are never translated). Success alone is
    // not taken as an answer: a tool that does not implement /Query (Wine's) also exits with 0.
    const auto query = run_schtasks({"/Query", "/TN", TASK_NAME});
    return query && query->exit_code == 0 &&
           query->stdout_bytes.find(TASK_NAME) != std::string::npos;
}

std::expected<void, std::string> remove_task() {
    const auto deleted = run_schtasks({"/Delete", "/TN", TASK_NAME, "/F"});
    if (!deleted) {
        return std::unexpected(deleted.error());
    }
    if (!task_registered()) {
        return {};
    }
    return std::unexpected(schtasks_failure_text(*deleted));
}

}  // namespace tavrel
