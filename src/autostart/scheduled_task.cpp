#include "autostart/scheduled_task.h"

#include "autostart/autostart_command.h"
#include "autostart/locations.h"
#include "autostart/schtasks.h"
#include "autostart/task_definition.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/user_account.h"

namespace tavrel {
namespace {

// The definition of the task `name` as the tool shows it; none when there is no such task, the
// tool cannot be run, or it shows no definition.
std::optional<TaskDefinitionFacts> registered_definition(const std::string& name) {
    const auto query = run_schtasks({"/Query", "/TN", name, "/XML"});
    if (!query || query->exit_code != 0) {
        return std::nullopt;
    }
    return read_task_definition(task_definition_text(query->stdout_bytes));
}

UserTask user_task(std::string name, TaskDefinitionFacts facts) {
    const auto self = platform::executable_path();
    const bool runs_this_copy = self && starts_agent(facts.command, *self);
    return {std::move(name), std::move(facts.command), runs_this_copy};
}

}  // namespace

std::string user_task_name(const std::string& sid) {
    return std::string(TASK_NAME) + "-" + sid;
}

std::string current_task_name() {
    const auto sid = platform::current_user_sid();
    return sid ? user_task_name(*sid) : std::string(TASK_NAME);
}

std::optional<UserTask> old_name_task() {
    auto facts = registered_definition(TASK_NAME);
    if (!facts) {
        return std::nullopt;
    }
    // The definition this program wrote names the user as DOMAIN\user; one exported or made
    // elsewhere may carry the SID instead.
    const auto account = platform::current_user_account();
    const auto sid = platform::current_user_sid();
    if (!names_user(facts->principal_user, account.value_or(""), sid.value_or(""))) {
        return std::nullopt;
    }
    return user_task(TASK_NAME, std::move(*facts));
}

std::vector<UserTask> user_tasks() {
    std::vector<UserTask> tasks;
    if (const auto sid = platform::current_user_sid()) {
        const std::string name = user_task_name(*sid);
        if (auto facts = registered_definition(name)) {
            tasks.push_back(user_task(name, std::move(*facts)));
        }
    }
    if (auto old = old_name_task()) {
        tasks.push_back(std::move(*old));
    }
    return tasks;
}

std::expected<std::string, std::string> register_task(const std::string& executable,
                                                      const std::vector<std::string>& arguments) {
    const auto user = platform::current_user_account();
    if (!user) {
        return std::unexpected("could not tell the current user's account: " + user.error());
    }
    const auto sid = platform::current_user_sid();
    if (!sid) {
        return std::unexpected("could not tell the current user's SID: " + sid.error().text());
    }
    const std::string name = user_task_name(*sid);
    const AutostartCommand command = autostart_command(executable, arguments);
    const std::string definition = task_definition_xml(command.program, command.arguments, *user);
    const std::string file = task_definition_file();
    if (auto folder = platform::create_folders(platform::parent_folder(file)); !folder) {
        return std::unexpected("could not write " + file + ": " + folder.error().text());
    }
    if (auto written = platform::write_file(file, task_definition_file_bytes(definition));
        !written) {
        return std::unexpected("could not write " + file + ": " + written.error().text());
    }
    const auto created = run_schtasks({"/Create", "/TN", name, "/XML", file, "/F"});
    // Only a copy of what was handed over; one left behind is overwritten by the next install.
    (void)platform::delete_file(file);
    if (!created) {
        return std::unexpected(created.error());
    }
    // The exit code of /Create is not trusted either way: an earlier task of the same name
    // that runs another program does not count, and a reported success without a task does not.
    const auto registered = registered_definition(name);
    if (registered && runs_program(registered->command, command.program)) {
        return name;
    }
    return std::unexpected(schtasks_failure_text(*created));
}

std::expected<void, std::string> register_all_users_task(const std::string& executable,
                                                         const std::vector<std::string>& arguments,
                                                         const std::string& definition_file) {
    const AutostartCommand command = autostart_command(executable, arguments);
    const std::string definition =
        all_users_task_definition_xml(command.program, command.arguments);
    if (auto written =
            platform::write_file(definition_file, task_definition_file_bytes(definition));
        !written) {
        return std::unexpected("could not write " + definition_file + ": " +
                               written.error().text());
    }
    const auto created =
        run_schtasks({"/Create", "/TN", ALL_USERS_TASK_NAME, "/XML", definition_file, "/F"});
    (void)platform::delete_file(definition_file);
    if (!created) {
        return std::unexpected(created.error());
    }
    const auto registered = registered_definition(ALL_USERS_TASK_NAME);
    if (registered && runs_program(registered->command, command.program)) {
        return {};
    }
    return std::unexpected(schtasks_failure_text(*created));
}

std::optional<std::string> all_users_task_command() {
    auto facts = registered_definition(ALL_USERS_TASK_NAME);
    if (!facts) {
        return std::nullopt;
    }
    return std::move(facts->command);
}

std::expected<void, std::string> remove_task(const std::string& name) {
    const auto deleted = run_schtasks({"/Delete", "/TN", name, "/F"});
    if (!deleted) {
        return std::unexpected(deleted.error());
    }
    if (!registered_definition(name)) {
        return {};
    }
    return std::unexpected(schtasks_failure_text(*deleted));
}

}  // namespace tavrel
