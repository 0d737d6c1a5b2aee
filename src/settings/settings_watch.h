#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "http/agent_config.h"
#include "options/options.h"
#include "platform/files.h"
#include "settings/settings_file.h"

// A running agent takes a new token and origins list from the user's settings file from the next
// request on: an administrator replaces the file (copied over it or renamed into place) and no
// till needs a restart. Each request asks the system for the file's stamp (no timer wakes an idle
// agent); only a changed stamp makes the file be read again.
namespace tavrel {

// One look at the settings file, enough to tell that it changed.
struct SettingsLook {
    enum class Kind { missing, unreadable, present };
    Kind kind = Kind::missing;
    platform::FileStamp stamp{};
    std::string problem{};  // why the file could not be looked at (unreadable)

    bool operator==(const SettingsLook&) const = default;
};

[[nodiscard]] SettingsLook look_at_settings(const std::string& path);

// Where the running agent's settings came from: the file, how it looked before the agent read it
// at start, and the options the command line and the environment gave (before the file).
struct SettingsSource {
    std::string path;
    SettingsLook look_at_start;
    AgentOptions before_file;
    // What the machine's policy set at start: it stays over whatever the file says.
    std::optional<SettingsValues> policy{};
};

class SettingsWatch {
  public:
    // `running`: the options the agent started with; `base`: its connections' settings then.
    SettingsWatch(SettingsSource source, const AgentOptions& running, const AgentConfig& base);

    // The settings for a request that arrives now: none while they are those the agent started
    // with, else the base with the file's token and origins. Logs one line per change of the
    // file: the new settings taken, the settings that wait for the next start, or why the file
    // was not taken (the agent then keeps what it has).
    [[nodiscard]] std::shared_ptr<const AgentConfig> current();

  private:
    void take_file(const SettingsLook& look);

    const SettingsSource source_;
    const AgentOptions running_;
    const AgentConfig base_;
    std::mutex mutex_;
    SettingsLook last_look_;
    bool look_again_ = false;
    bool refused_last_ = false;  // the last look logged why the file was not taken  // the file
                                 // changed while it was read: read it at the next request
    std::shared_ptr<const AgentConfig> current_;  // none: the settings at start
};

}  // namespace tavrel
