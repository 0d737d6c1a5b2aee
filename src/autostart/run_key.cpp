#include "autostart/run_key.h"

#include "autostart/launcher.h"
#include "autostart/scheduled_task.h"
#include "platform/user_registry.h"

namespace tavrel {

std::string run_entry_location() {
    return std::string("HKCU\\") + RUN_KEY + "\\" + TASK_NAME;
}

std::string run_entry_command(const std::string& executable,
                              const std::vector<std::string>& arguments) {
    std::vector<std::string> supervised{"--supervise"};
    supervised.insert(supervised.end(), arguments.begin(), arguments.end());
    return launcher_command_line(executable, supervised);
}

std::expected<std::string, std::string> write_run_entry(const std::string& executable,
                                                        const std::vector<std::string>& arguments) {
    const platform::RegistryValue value{TASK_NAME, run_entry_command(executable, arguments)};
    if (auto written = platform::write_user_registry_values(RUN_KEY, {value}); !written) {
        return std::unexpected("could not write " + run_entry_location() + ": " + written.error());
    }
    return run_entry_location();
}

bool run_entry_exists() {
    const auto value = platform::read_user_registry_string(RUN_KEY, TASK_NAME);
    return value && value->has_value();
}

std::expected<void, std::string> remove_run_entry() {
    return platform::delete_user_registry_value(RUN_KEY, TASK_NAME);
}

}  // namespace tavrel
