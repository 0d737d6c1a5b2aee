#include "autostart/task_definition.h"

#include "platform/code_pages.h"
#include "text/utf8.h"

namespace tavrel {

namespace {

// A definition around its trigger's and its principal's inner elements.
std::string task_xml(std::string_view executable, const std::vector<std::string>& arguments,
                     const std::string& trigger_user, const std::string& principal,
                     std::string_view instances) {
    std::string command_line;
    append_quoted_arguments(command_line, arguments);
    return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
           "<Task version=\"1.2\" "
           "xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
           "  <RegistrationInfo>\n"
           "    <Description>Tavrel POS print agent - silent receipt printing for browser "
           "tabs</Description>\n"
           "  </RegistrationInfo>\n"
           "  <Triggers>\n"
           "    <LogonTrigger><Enabled>true</Enabled>" +
           trigger_user +
           "</LogonTrigger>\n"
           "  </Triggers>\n"
           "  <Principals>\n"
           "    <Principal id=\"Author\">\n" +
           principal +
           "      <RunLevel>LeastPrivilege</RunLevel>\n"
           "    </Principal>\n"
           "  </Principals>\n"
           "  <Settings>\n"
           "    <MultipleInstancesPolicy>" +
           std::string(instances) +
           "</MultipleInstancesPolicy>\n"
           "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
           "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
           "    <StartWhenAvailable>true</StartWhenAvailable>\n"
           "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
           // 4 to 6 run the program in NORMAL_PRIORITY_CLASS; the default 7 is below normal,
           // meant for background work (Priority (settingsType) Element, learn.microsoft.com).
           "    <Priority>5</Priority>\n"
           "    <RestartOnFailure><Interval>PT1M</Interval><Count>3</Count></RestartOnFailure>\n"
           "    <Enabled>true</Enabled>\n"
           "  </Settings>\n"
           "  <Actions Context=\"Author\">\n"
           "    <Exec>\n"
           "      <Command>" +
           xml_escape(executable) +
           "</Command>\n"
           "      <Arguments>" +
           xml_escape(command_line) +
           "</Arguments>\n"
           "    </Exec>\n"
           "  </Actions>\n"
           "</Task>\n";
}

}  // namespace

std::string task_definition_xml(std::string_view executable,
                                const std::vector<std::string>& arguments, std::string_view user) {
    const std::string user_id = "<UserId>" + xml_escape(user) + "</UserId>";
    return task_xml(executable, arguments, user_id,
                    "      " + user_id + "\n      <LogonType>InteractiveToken</LogonType>\n",
                    "IgnoreNew");
}

std::string all_users_task_definition_xml(std::string_view executable,
                                          const std::vector<std::string>& arguments) {
    // A logon trigger without a user fires at every user's logon; with a group as the principal
    // the task runs in the session of the member who logged on, with that member's own token, as
    // an InteractiveToken task does for its one user ("LogonTrigger.UserId property",
    // https://learn.microsoft.com/windows/win32/taskschd/logontrigger-userid; "Principal.GroupId
    // property", .../taskschd/principal-groupid; TASK_LOGON_GROUP in [MS-TSCH] 2.3.7). LogonType
    // belongs to a principal with a UserId only ("Principal.LogonType property").
    // The policy counts the task's instances, whoever runs them: IgnoreNew would start nothing
    // at a second user's logon while the first user's agent runs ("MultipleInstancesPolicy
    // Element"). A second start in one session ends by itself (agent_run.cpp).
    return task_xml(executable, arguments, "",
                    "      <GroupId>" + std::string(USERS_GROUP_SID) + "</GroupId>\n", "Parallel");
}

std::string task_definition_file_bytes(std::string_view text) {
    return utf16le_with_byte_order_mark(text);
}

namespace {

// The text between <name> and </name> at or after `from`, before `until`; none when absent.
std::optional<std::string_view> task_element_text(std::string_view xml, std::string_view name,
                                                  std::size_t from, std::size_t until) {
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    const std::size_t start = xml.find(open, from);
    if (start == std::string_view::npos || start >= until) {
        return std::nullopt;
    }
    const std::size_t inner = start + open.size();
    const std::size_t end = xml.find(close, inner);
    if (end == std::string_view::npos || end > until) {
        return std::nullopt;
    }
    return xml.substr(inner, end - inner);
}

// "<Name" followed by ">" or a space, so that <Exec> is not found in <ExecutionTimeLimit>.
std::size_t task_element_start(std::string_view xml, std::string_view name) {
    const std::string open = "<" + std::string(name);
    for (std::size_t at = xml.find(open); at != std::string_view::npos;
         at = xml.find(open, at + 1)) {
        const std::size_t after = at + open.size();
        if (after < xml.size() &&
            (xml[after] == '>' || is_unicode_space(static_cast<unsigned char>(xml[after])))) {
            return at;
        }
    }
    return std::string_view::npos;
}

std::string task_element_value(std::string_view raw) {
    std::string value = xml_unescape(trim_unicode_space(raw));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

}  // namespace

std::string task_definition_text(std::string_view output) {
    if (output.starts_with("\xFF\xFE")) {
        return decode_utf16le_lossy(output.substr(2));
    }
    if (output.size() >= 4 && output[0] == '<' && output[1] == '\0' && output[3] == '\0') {
        return decode_utf16le_lossy(output);
    }
    if (output.starts_with("\xEF\xBB\xBF")) {
        return decode_utf8_lossy(output.substr(3));
    }
    return platform::decode_tool_output(output);
}

std::optional<TaskDefinitionFacts> read_task_definition(std::string_view text) {
    const std::size_t task = task_element_start(text, "Task");
    if (task == std::string_view::npos) {
        return std::nullopt;
    }
    TaskDefinitionFacts facts;
    const std::size_t principals = task_element_start(text, "Principals");
    if (principals != std::string_view::npos) {
        const std::size_t end = text.find("</Principals>", principals);
        if (const auto user = task_element_text(text, "UserId", principals, end)) {
            facts.principal_user = task_element_value(*user);
        }
    }
    const std::size_t exec = task_element_start(text, "Exec");
    if (exec != std::string_view::npos) {
        const std::size_t end = text.find("</Exec>", exec);
        if (const auto command = task_element_text(text, "Command", exec, end)) {
            facts.command = task_element_value(*command);
        }
    }
    return facts;
}

bool names_user(std::string_view user_id, std::string_view account, std::string_view sid) {
    if (user_id.empty()) {
        return false;
    }
    return (!account.empty() && ascii_lower(user_id) == ascii_lower(account)) ||
           (!sid.empty() && ascii_lower(user_id) == ascii_lower(sid));
}

bool runs_program(std::string_view command, std::string_view executable) {
    return !command.empty() && ascii_lower(command) == ascii_lower(executable);
}

std::optional<std::size_t> first_unsafe_text(const std::vector<std::string>& texts) {
    for (std::size_t t = 0; t < texts.size(); ++t) {
        const std::string_view text = texts[t];
        for (std::size_t i = 0; i < text.size();) {
            const char32_t c = next_code_point(text, i);
            if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
                return t;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> first_text_with_percent(const std::vector<std::string>& texts) {
    for (std::size_t t = 0; t < texts.size(); ++t) {
        if (texts[t].find('%') != std::string::npos)
            return t;
    }
    return std::nullopt;
}

std::string text_description(const std::vector<std::string>& texts, std::size_t index) {
    if (index == 0)
        return "the executable path";
    if (index >= 2 && texts[index - 1].starts_with("--"))
        return "the value of " + texts[index - 1];
    return "an argument";
}

}  // namespace tavrel
