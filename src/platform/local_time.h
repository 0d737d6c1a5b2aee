#pragma once

namespace tavrel::platform {

struct LocalTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

[[nodiscard]] LocalTime local_time_now();

}  // namespace tavrel::platform
