#include "windows_flow/stand_in_schtasks.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavrel::test {
namespace {

// The messages the Windows tool prints in these situations (English system).
constexpr const char* SCRIPT_HEAD = R"(#!/bin/sh
state=$(dirname "$0")
(IFS='|'; printf '%s\n' "$*") >> "$state/calls"
)";

constexpr const char* QUERY = R"(
if [ "$1" = /Query ]; then
    if [ -e "$state/registered" ]; then
        echo ""
        echo "Folder: \\"
        echo "TaskName                                 Next Run Time          Status"
        echo "======================================== ====================== ==============="
        echo "Tavrel Print Agent                       N/A                    Ready"
        exit 0
    fi
    echo "ERROR: The system cannot find the file specified." >&2
    exit 1
fi
)";

constexpr const char* ACCEPTS = R"(
case "$1" in
/Create)
    cp "$5" "$state/definition" && : > "$state/registered"
    echo "SUCCESS: The scheduled task \"$3\" has successfully been created."
    exit 0 ;;
/Delete)
    rm -f "$state/registered"
    echo "SUCCESS: The scheduled task \"$3\" was successfully deleted."
    exit 0 ;;
esac
exit 1
)";

constexpr const char* REFUSES = R"(
[ "$1" = /Create ] && cp "$5" "$state/definition"
echo "ERROR: Access is denied." >&2
exit 1
)";

constexpr const char* CREATES_NOTHING = R"(
if [ "$1" = /Create ]; then
    cp "$5" "$state/definition"
    echo ""
    echo "SUCCESS: The scheduled task \"$3\" has successfully been created."
    exit 0
fi
if [ "$1" = /Query ]; then
    echo "ERROR: The system cannot find the file specified." >&2
    exit 1
fi
exit 0
)";

constexpr const char* WITHOUT_QUERY = R"(
case "$1" in
/Query)
    exit 0 ;;
/Create)
    cp "$5" "$state/definition" && : > "$state/registered"
    exit 0 ;;
/Delete)
    [ -e "$state/registered" ] || exit 1
    rm -f "$state/registered"
    exit 0 ;;
esac
exit 1
)";

}  // namespace

StandInSchtasks::StandInSchtasks(ToolBehaviour behaviour) {
    std::filesystem::create_directories(dir_.file("bin"));
    std::filesystem::create_directories(local_app_data());
    std::filesystem::create_directories(app_data());
    if (behaviour == ToolBehaviour::missing) {
        return;
    }
    const std::string body = behaviour == ToolBehaviour::accepts   ? ACCEPTS
                             : behaviour == ToolBehaviour::refuses ? REFUSES
                                                                   : CREATES_NOTHING;
    const std::string script = dir_.file("bin/schtasks");
    if (behaviour == ToolBehaviour::without_query)
        std::ofstream(script) << SCRIPT_HEAD << WITHOUT_QUERY;
    else
        std::ofstream(script) << SCRIPT_HEAD << QUERY << body;
    ::chmod(script.c_str(), 0755);
}

std::map<std::string, std::string> StandInSchtasks::environment() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", dir_.file("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
            {"LOCALAPPDATA", local_app_data()},
            {"APPDATA", app_data()},
            {"XDG_STATE_HOME", dir_.file("state")}};
}

std::vector<std::string> StandInSchtasks::calls() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir_.file("bin/calls")));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

void StandInSchtasks::mark_registered() const {
    std::ofstream(dir_.file("bin/registered")).flush();
}

bool StandInSchtasks::registered() const {
    return std::filesystem::exists(dir_.file("bin/registered"));
}

std::string StandInSchtasks::received_definition() const {
    return read_file(dir_.file("bin/definition"));
}

std::string StandInSchtasks::launcher() const {
    return app_data() + "/Microsoft/Windows/Start Menu/Programs/Startup/tavrel-print-agent.vbs";
}

}  // namespace tavrel::test
