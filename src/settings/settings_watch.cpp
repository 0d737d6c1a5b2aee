#include "settings/settings_watch.h"

#include <utility>

#include "event_log/event_log.h"
#include "settings/machine_policy.h"
#include "settings/user_settings.h"

namespace tavrel {

SettingsLook look_at_settings(const std::string& path) {
    auto stamp = platform::file_stamp(path);
    if (!stamp)
        return SettingsLook{.kind = SettingsLook::Kind::unreadable,
                            .problem = stamp.error().text()};
    if (!*stamp)
        return SettingsLook{};
    return SettingsLook{.kind = SettingsLook::Kind::present, .stamp = **stamp};
}

SettingsWatch::SettingsWatch(SettingsSource source, const AgentOptions& running,
                             const AgentConfig& base)
    : source_(std::move(source)),
      running_(running),
      base_(base),
      last_look_(source_.look_at_start) {}

std::shared_ptr<const AgentConfig> SettingsWatch::current() {
    // The one system call per request; the file is read only when its stamp changed.
    const SettingsLook look = look_at_settings(source_.path);
    const std::lock_guard lock(mutex_);
    if (look != last_look_ || look_again_) {
        last_look_ = look;
        look_again_ = false;
        take_file(look);
    }
    return current_;
}

namespace {

std::string joined_settings_names(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

}  // namespace

void SettingsWatch::take_file(const SettingsLook& look) {
    const bool refused_before = std::exchange(refused_last_, true);
    const std::string keeps = " \u2014 the agent keeps its settings";
    if (look.kind == SettingsLook::Kind::missing) {
        // A file deleted on the way to its replacement must not open the agent to every page
        // for a moment: only a start without the file runs without its settings.
        log_line("settings file " + source_.path + " is gone" + keeps + " until the next start");
        return;
    }
    if (look.kind == SettingsLook::Kind::unreadable) {
        log_line("settings file " + source_.path + " cannot be read: " + look.problem + keeps);
        return;
    }
    const auto read = read_settings_file(source_.path);
    if (look_at_settings(source_.path) != look) {
        // Still being written: what was read may be a part of it.
        look_again_ = true;
        return;
    }
    if (!read || !*read) {
        log_line((read ? "settings file " + source_.path + " is gone" : read.error()) + keeps);
        return;
    }
    refused_last_ = false;
    AgentOptions now = source_.before_file;
    apply_settings(now, **read);
    if (source_.policy)
        apply_machine_policy(now, *source_.policy);

    std::vector<std::string> at_next_start;
    if (now.port != running_.port)
        at_next_start.emplace_back("port");
    if (now.port_count != running_.port_count)
        at_next_start.emplace_back("port-count");
    if (now.log_file != running_.log_file)
        at_next_start.emplace_back("log");
    if (now.log_max_bytes != running_.log_max_bytes)
        at_next_start.emplace_back("log-max-bytes");
    if (now.journal_file != running_.journal_file)
        at_next_start.emplace_back("journal");

    const AgentConfig& in_force = current_ ? *current_ : base_;
    const bool access_changed =
        now.token != in_force.token || now.extra_origins != in_force.extra_origins;
    if (access_changed) {
        if (now.token == base_.token && now.extra_origins == base_.extra_origins) {
            current_.reset();
        } else {
            auto fresh = std::make_shared<AgentConfig>(base_);
            fresh->token = now.token;
            fresh->extra_origins = now.extra_origins;
            current_ = std::move(fresh);
        }
    }
    std::string line;
    if (access_changed) {
        std::string origins;
        for (const auto& origin : now.extra_origins)
            origins += ", " + origin;
        line = "took new settings from " + source_.path + ": token " +
               (now.token.empty() ? "not set" : "required") +
               ", added origins: " + (origins.empty() ? "none" : origins.substr(2));
    }
    if (!at_next_start.empty()) {
        const std::string names = joined_settings_names(at_next_start);
        line += (line.empty() ? "settings file " + source_.path + " changed: " : "; ") + names +
                (at_next_start.size() == 1 ? " takes" : " take") + " effect at the next start";
    }
    if (line.empty() && refused_before)
        line = "settings file " + source_.path + " can be read again; its settings are in force";
    if (!line.empty())
        log_line(line);
}

}  // namespace tavrel
