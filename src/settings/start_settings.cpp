#include "settings/start_settings.h"

#include "platform/environment.h"
#include "settings/machine_policy.h"
#include "settings/user_settings.h"

namespace tavrel {

StartSettings apply_start_settings(AgentOptions& options) {
    StartSettings start{
        .source = {.path = user_settings_file(), .look_at_start = {}, .before_file = options}};
    start.source.look_at_start = look_at_settings(start.source.path);
    if (const auto settings = read_settings_file(start.source.path); !settings) {
        start.problem = settings.error();
        start.mend = "mend the file or delete it";
    } else if (*settings) {
        apply_settings(options, **settings);
    }
    if (const auto policy = read_machine_policy(platform::environment_variable); !policy) {
        if (!start.problem) {
            start.problem = policy.error();
            start.mend = "mend the policy";
        }
    } else if (*policy) {
        apply_machine_policy(options, (*policy)->values);
        start.source.policy = (*policy)->values;
    }
    return start;
}

}  // namespace tavrel
