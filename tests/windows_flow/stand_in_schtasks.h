#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tavrel::test {

// How a stand-in for the Windows task-scheduler tool answers.
enum class ToolBehaviour {
    accepts,          // /Create and /Delete work; /Query finds what /Create made
    refuses,          // /Create and /Delete: "ERROR: Access is denied.", exit code 1; /Query
                      // finds the tasks put there with add_task
    creates_nothing,  // /Create reports success, yet /Query never finds the task
    missing,          // no tool at all
    without_query,    // as Wine's tool: /Query prints nothing and exits 0 whatever is there;
                      // /Delete exits 1 when there is nothing to delete
};

// A folder with a `schtasks` script that answers like the Windows tool, for PATH, plus the
// per-user folders the agent installs into. The script logs every call (arguments joined by
// "|", one line per call), keeps a copy of the last definition file it was given, and keeps
// tasks by name, each with its definition (the file's bytes, UTF-16LE), which
// `/Query /TN NAME /XML` prints.
class StandInSchtasks {
  public:
    explicit StandInSchtasks(ToolBehaviour behaviour);

    // PATH with the tool first; LOCALAPPDATA, APPDATA and XDG_STATE_HOME (where a build for
    // Linux keeps the log) in the temporary folder.
    std::map<std::string, std::string> environment() const;

    std::vector<std::string> calls() const;
    // A task as if registered earlier, with the definition `text` (UTF-8; stored as UTF-16LE
    // with a byte-order mark, as a definition file is).
    void add_task(const std::string& name, const std::string& text) const;
    bool has_task(const std::string& name) const;
    std::vector<std::string> task_names() const;  // sorted
    std::string received_definition() const;      // bytes of the last /Create's file
    // /Query /XML prints the definition as UTF-16LE with a byte-order mark instead of as text
    // in the console's code page (UTF-8 here) with CRLF line ends.
    void answer_queries_in_utf16() const;

    std::string local_app_data() const { return dir_.file("local"); }
    std::string app_data() const { return dir_.file("roaming"); }
    std::string launcher() const;
    std::string default_log() const { return dir_.file("state") + "/tavrel/print-agent.log"; }
    std::string definition_file() const {
        return local_app_data() + "/Tavrel/print-agent-task.xml";
    }

  private:
    TempDir dir_;
};

}  // namespace tavrel::test
