#pragma once

#include <gtest/gtest.h>

#include <string>

#include "joblog/joblog.h"
#include "support/temp_dir.h"

namespace tavrel::test {

// Sends the job log to a fresh file for one test, so the test can read what was logged.
class JobLogFixture : public ::testing::Test {
  protected:
    void SetUp() override { configure_job_log(log_dir_.file("agent.log"), 0); }
    void TearDown() override { configure_job_log(std::nullopt, 0); }
    std::string logged() const { return read_file(log_dir_.file("agent.log")); }

  private:
    TempDir log_dir_;
};

}  // namespace tavrel::test
