#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "event_log/event_log.h"
#include "support/temp_dir.h"

namespace tavrel::test {

// How many logged events contain `text`, counting those folded into a following "last message
// repeated N times" line.
inline std::size_t count_logged(const std::string& log, std::string_view text) {
    constexpr std::string_view REPEATED = "] last message repeated ";
    std::size_t count = 0;
    bool counting = false;  // the line before (or the event a repeat report continues) matched
    std::size_t start = 0;
    while (start < log.size()) {
        const auto end = std::min(log.find('\n', start), log.size());
        const std::string_view line(log.data() + start, end - start);
        if (const auto at = line.find(REPEATED); at != std::string_view::npos && at < 24) {
            if (counting)
                count += std::stoull(std::string(line.substr(at + REPEATED.size())));
        } else {
            counting = line.find(text) != std::string_view::npos;
            count += counting;
        }
        start = end + 1;
    }
    return count;
}

// Sends the event log to a fresh file for one test, so the test can read what was logged.
class EventLogFixture : public ::testing::Test {
  protected:
    void SetUp() override { configure_event_log(log_dir_.file("agent.log"), 0); }
    void TearDown() override { configure_event_log(std::nullopt, 0); }
    std::string logged() const {
        flush_event_log();
        return read_file(log_dir_.file("agent.log"));
    }

  private:
    TempDir log_dir_;
};

}  // namespace tavrel::test
