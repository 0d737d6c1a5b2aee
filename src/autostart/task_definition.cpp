#include "autostart/task_definition.h"

#include "text/utf8.h"

namespace tavrel {

std::string task_definition_xml(std::string_view executable,
                                const std::vector<std::string>& arguments, std::string_view user) {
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
           "    <LogonTrigger><Enabled>true</Enabled><UserId>" +
           xml_escape(user) +
           "</UserId></LogonTrigger>\n"
           "  </Triggers>\n"
           "  <Principals>\n"
           "    <Principal id=\"Author\">\n"
           "      <UserId>" +
           xml_escape(user) +
           "</UserId>\n"
           "      <LogonType>InteractiveToken</LogonType>\n"
           "      <RunLevel>LeastPrivilege</RunLevel>\n"
           "    </Principal>\n"
           "  </Principals>\n"
           "  <Settings>\n"
           "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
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

std::string task_definition_file_bytes(std::string_view text) {
    return utf16le_with_byte_order_mark(text);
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
