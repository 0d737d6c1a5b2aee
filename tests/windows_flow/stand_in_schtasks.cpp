#include "windows_flow/stand_in_schtasks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavrel::test {
namespace {

// The messages the Windows tool prints in these situations (English system). Tasks live in
// "tasks/NAME", holding the definition file's bytes.
constexpr const char* SCRIPT_HEAD = R"(#!/bin/sh
state=$(dirname "$0")
tasks=$state/tasks
(IFS='|'; printf '%s\n' "$*") >> "$state/calls"
missing() {
    echo "ERROR: The system cannot find the file specified." >&2
    exit 1
}
)";

// /Query /TN NAME /XML prints the stored definition: by default converted to the console's
// code page (UTF-8 on Linux) with CRLF line ends, its declaration still saying UTF-16; with the
// "query-utf16" mark, the UTF-16LE bytes themselves.
constexpr const char* QUERY = R"(
if [ "$1" = /Query ]; then
    [ -e "$tasks/$3" ] || missing
    if [ "$4" = /XML ]; then
        if [ -e "$state/query-utf16" ]; then
            cat "$tasks/$3"
        else
            tail -c +3 "$tasks/$3" | iconv -f UTF-16LE -t UTF-8 | sed 's/$/\r/'
        fi
        exit 0
    fi
    echo ""
    echo "Folder: \\"
    echo "TaskName                                 Next Run Time          Status"
    echo "======================================== ====================== ==============="
    echo "$3                       N/A                    Ready"
    exit 0
fi
)";

constexpr const char* ACCEPTS = R"(
case "$1" in
/Create)
    mkdir -p "$tasks"
    cp "$5" "$state/definition" && cp "$5" "$tasks/$3"
    echo "SUCCESS: The scheduled task \"$3\" has successfully been created."
    exit 0 ;;
/Delete)
    [ -e "$tasks/$3" ] || missing
    rm -f "$tasks/$3"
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
    missing
fi
exit 0
)";

constexpr const char* WITHOUT_QUERY = R"(
case "$1" in
/Query)
    exit 0 ;;
/Create)
    mkdir -p "$tasks"
    cp "$5" "$state/definition" && cp "$5" "$tasks/$3"
    exit 0 ;;
/Delete)
    [ -e "$tasks/$3" ] || exit 1
    rm -f "$tasks/$3"
    exit 0 ;;
esac
exit 1
)";

// UTF-8 text as UTF-16LE with a byte-order mark (the test's texts are ASCII or two-byte UTF-8).
std::string utf16le_file(const std::string& text) {
    std::string bytes = "\xFF\xFE";
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = static_cast<unsigned char>(text[i]);
        if (c >= 0xC0 && i + 1 < text.size()) {
            c = ((c & 0x1F) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F);
        }
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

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

void StandInSchtasks::add_task(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories(dir_.file("bin/tasks"));
    std::ofstream(dir_.file("bin/tasks/" + name), std::ios::binary) << utf16le_file(text);
}

bool StandInSchtasks::has_task(const std::string& name) const {
    return std::filesystem::exists(dir_.file("bin/tasks/" + name));
}

std::vector<std::string> StandInSchtasks::task_names() const {
    std::vector<std::string> names;
    if (std::filesystem::exists(dir_.file("bin/tasks"))) {
        for (const auto& entry : std::filesystem::directory_iterator(dir_.file("bin/tasks"))) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

void StandInSchtasks::answer_queries_in_utf16() const {
    std::ofstream(dir_.file("bin/query-utf16")).flush();
}

std::string StandInSchtasks::received_definition() const {
    return read_file(dir_.file("bin/definition"));
}

std::string StandInSchtasks::launcher() const {
    return app_data() + "/Microsoft/Windows/Start Menu/Programs/Startup/tavrel-print-agent.vbs";
}

}  // namespace tavrel::test
