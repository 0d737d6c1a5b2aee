#include "autostart/systemctl.h"

#include "autostart/tool_output.h"

namespace tavrel {

std::expected<platform::CapturedRun, std::string> run_systemctl(
    const std::vector<std::string>& arguments) {
    const auto tool = platform::system_tool("systemctl");
    if (!tool) {
        return std::unexpected("could not run systemctl: " + tool.error());
    }
    std::vector<std::string> user_arguments{"--user"};
    user_arguments.insert(user_arguments.end(), arguments.begin(), arguments.end());
    auto run = platform::run_captured(*tool, user_arguments);
    if (!run) {
        return std::unexpected("could not run systemctl: " + run.error());
    }
    return std::move(*run);
}

std::string systemctl_failure_text(const std::expected<platform::CapturedRun, std::string>& run) {
    return run ? tool_failure_text(*run, "systemctl") : run.error();
}

bool systemctl_succeeded(const std::expected<platform::CapturedRun, std::string>& run) {
    return run && run->exit_code == 0;
}

}  // namespace tavrel
