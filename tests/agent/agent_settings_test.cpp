#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "agent/agent_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tavrel::test {
namespace {

// A user's configuration folder with the agent's settings file in it, changed the ways an
// administrator's tools change it.
class UserSettings {
  public:
    UserSettings() { ::mkdir(folder().c_str(), 0700); }
    std::string config_home() const { return home_.path(); }
    std::string folder() const { return home_.file("tavrel"); }
    std::string file() const { return folder() + "/print-agent.conf"; }

    // Writes over the file where it is, as a copy does.
    void copy_over(const std::string& text) const { write(file(), text); }
    // Writes a new file beside it and renames it into place, as a deployment tool does.
    void rename_into_place(const std::string& text) const {
        const std::string fresh = folder() + "/incoming.conf";
        write(fresh, text);
        ASSERT_EQ(std::rename(fresh.c_str(), file().c_str()), 0);
    }

  private:
    static void write(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    TempDir home_;
};

int health_status(std::uint16_t port, const std::string& token) {
    return request(port, "GET", "/health", {{"x-tavrel-print-token", token}}).status;
}

int preflight_status(std::uint16_t port, const std::string& origin) {
    return request(port, "OPTIONS", "/print", {{"Origin", origin}}).status;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(AgentSettings, AStartReadsTheFileUnderTheCommandLine) {
    UserSettings settings;
    const std::uint16_t port = free_port();
    settings.copy_over("# the till's settings\r\nport = " + std::to_string(port) +
                       "\r\ntoken = from-file\r\norigins = https://one.example\r\n");
    // The command line's origins win over the file's; its token is the file's.
    AgentProcess agent({"--allow-origin", "https://cmd.example"},
                       {{"XDG_CONFIG_HOME", settings.config_home()}});
    ASSERT_TRUE(agent.wait_until_listening(port)) << agent.output();
    EXPECT_TRUE(
        agent.wait_for_output("allowed origins: tavrelpos.com, *.tavrelpos.com, "
                              "localhost, https://cmd.example\n"))
        << agent.output();
    EXPECT_EQ(health_status(port, "from-file"), 200);
    EXPECT_EQ(health_status(port, "other"), 401);
    EXPECT_EQ(preflight_status(port, "https://cmd.example"), 204);
    EXPECT_EQ(preflight_status(port, "https://one.example"), 403);
}

TEST(AgentSettings, AFaultyFileStopsTheAgentWithTheLineAndTheReason) {
    UserSettings settings;
    settings.copy_over("port = 1\ntoken = a\nport = 2\n");
    const Finished run = run_agent({"--port", std::to_string(free_port())},
                                   {{"XDG_CONFIG_HOME", settings.config_home()}});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(log_messages(run.output),
              std::vector<std::string>{"settings file " + settings.file() +
                                       ": line 3: port is set twice (first on line 1) \u2014 "
                                       "nothing was started or changed: mend the file or delete "
                                       "it"});
}

// An administrator replaces the file while the agent runs: the token and origins count from the
// next request on, each change is logged once, and a file that cannot be taken leaves the agent
// with what it had.
TEST(AgentSettings, TheRunningAgentTakesANewTokenAndOriginsFromTheNextRequest) {
    UserSettings settings;
    settings.copy_over("token = one\norigins = https://one.example\n");
    const std::uint16_t port = free_port();
    AgentProcess agent({"--port", std::to_string(port)},
                       {{"XDG_CONFIG_HOME", settings.config_home()}});
    ASSERT_TRUE(agent.wait_until_listening(port)) << agent.output();
    ASSERT_EQ(health_status(port, "one"), 200);
    ASSERT_EQ(preflight_status(port, "https://two.example"), 403);
    const std::string& file = settings.file();

    // Renamed into place, with a setting that waits for the next start.
    settings.rename_into_place(
        "token = two\norigins = https://two.example, https://2.example\n"
        "log = /tmp/elsewhere.log\n");
    EXPECT_EQ(health_status(port, "one"), 401);
    EXPECT_EQ(health_status(port, "two"), 200);
    EXPECT_EQ(preflight_status(port, "https://two.example"), 204);
    EXPECT_EQ(preflight_status(port, "https://one.example"), 403);
    const std::string took_two = "took new settings from " + file +
                                 ": token required, added origins: https://two.example, "
                                 "https://2.example; log takes effect at the next start\n";
    ASSERT_TRUE(agent.wait_for_output(took_two)) << agent.output();

    // Copied over, without origins and log: both go back to what the agent started with.
    settings.copy_over("token = three\n");
    EXPECT_EQ(health_status(port, "two"), 401);
    EXPECT_EQ(health_status(port, "three"), 200);
    EXPECT_EQ(preflight_status(port, "https://two.example"), 403);
    const std::string took_three =
        "took new settings from " + file + ": token required, added origins: none\n";
    ASSERT_TRUE(agent.wait_for_output(took_three)) << agent.output();

    // Faulty, unreadable, gone: the agent keeps the token "three"; each is said once.
    const std::string keeps = " \u2014 the agent keeps its settings";
    settings.rename_into_place("token = four\nprot = 1\n");
    const std::string faulty =
        "settings file " + file +
        ": line 2: unknown setting \"prot\" (known: port, port-count, token, origins, log, "
        "log-max-bytes, journal)" +
        keeps + "\n";
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(health_status(port, "three"), 200);
    EXPECT_EQ(health_status(port, "four"), 401);
    ASSERT_TRUE(agent.wait_for_output(faulty)) << agent.output();

    // A folder in the file's place cannot be read, as a file without permission cannot.
    ASSERT_EQ(std::remove(file.c_str()), 0);
    ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(health_status(port, "three"), 200);
    const std::string unreadable = "settings file " + file + ": cannot be read: ";
    ASSERT_TRUE(agent.wait_for_output(unreadable)) << agent.output();

    ASSERT_EQ(::rmdir(file.c_str()), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(health_status(port, "three"), 200);
    EXPECT_EQ(health_status(port, ""), 401);  // a vanished file opens nothing
    const std::string gone =
        "settings file " + file + " is gone" + keeps + " until the next start\n";
    ASSERT_TRUE(agent.wait_for_output(gone)) << agent.output();

    settings.copy_over("token = five\norigins = https://five.example\n");
    EXPECT_EQ(health_status(port, "five"), 200);
    const std::string took_five = "took new settings from " + file +
                                  ": token required, added origins: https://five.example\n";
    ASSERT_TRUE(agent.wait_for_output(took_five)) << agent.output();

    const std::string output = agent.output();
    EXPECT_EQ(count_of(output, took_two), 1u) << output;
    EXPECT_EQ(count_of(output, took_three), 1u) << output;
    EXPECT_EQ(count_of(output, took_five), 1u) << output;
    EXPECT_EQ(count_of(output, faulty), 1u) << output;
    EXPECT_EQ(count_of(output, unreadable), 1u) << output;
    EXPECT_EQ(count_of(output, gone), 1u) << output;
}

// The machine's policy (here a test's policy file, which can only add to the machine's) wins over
// the command line, the environment and the user's file, is shown as "(policy)", and a changed
// user file cannot undo it.
TEST(AgentSettings, TheMachinePolicyWinsAndIsShownAsPolicy) {
    UserSettings settings;
    TempDir policy_folder;
    const std::string policy_file = policy_folder.file("policy.conf");
    const std::uint16_t port = free_port();
    const std::string secret = "Zq7-machine-secret";
    std::ofstream(policy_file) << "# machine policy\nport = " << port << "\ntoken = " << secret
                               << "\norigins = https://policy.example\n";
    settings.copy_over("token = from-file\norigins = https://file.example\n");
    const std::map<std::string, std::string> environment{
        {"XDG_CONFIG_HOME", settings.config_home()},
        {"TAVREL_PRINT_AGENT_TEST_POLICY_FILE", policy_file},
        {"TAVREL_PRINT_AGENT_TOKEN", "from-environment"}};
    AgentProcess agent({"--port", std::to_string(free_port()), "--allow-origin",
                        "https://cmd.example", "--token", "from-command-line"},
                       environment);
    ASSERT_TRUE(agent.wait_until_listening(port)) << agent.output();
    for (const std::string& line :
         {"listening on http://127.0.0.1:" + std::to_string(port) + " (policy)\n",
          std::string("allowed origins: tavrelpos.com, *.tavrelpos.com, localhost, "
                      "https://policy.example (policy)\n"),
          std::string("token: required (policy)\n")})
        EXPECT_TRUE(agent.wait_for_output(line)) << line << agent.output();
    EXPECT_EQ(health_status(port, secret), 200);
    for (const char* other : {"from-command-line", "from-environment", "from-file"})
        EXPECT_EQ(health_status(port, other), 401) << other;
    EXPECT_EQ(preflight_status(port, "https://policy.example"), 204);
    EXPECT_EQ(preflight_status(port, "https://cmd.example"), 403);
    const HttpAnswer page = request(port, "GET", "/?token=" + secret);
    EXPECT_NE(page.body.find("127.0.0.1:" + std::to_string(port) + " (policy)<"), std::string::npos)
        << page.body;
    EXPECT_NE(page.body.find(">Required (policy)<"), std::string::npos) << page.body;

    const Finished status = run_agent({"--status"}, environment);
    EXPECT_NE(status.output.find("\nMachine policy\n  port: " + std::to_string(port) +
                                 " (policy)\n  token: required (policy)\n  allowed origins: "
                                 "https://policy.example (policy)\n"),
              std::string::npos)
        << status.output;
    EXPECT_EQ(status.output.find(secret), std::string::npos) << status.output;

    // A new user file changes nothing the policy sets.
    settings.rename_into_place("token = newer\norigins = https://newer.example\n");
    EXPECT_EQ(health_status(port, secret), 200);
    EXPECT_EQ(health_status(port, "newer"), 401);
    EXPECT_EQ(preflight_status(port, "https://newer.example"), 403);
    EXPECT_EQ(agent.output().find("took new settings"), std::string::npos) << agent.output();
}

TEST(AgentSettings, AFaultyPolicyStopsTheAgent) {
    UserSettings settings;
    TempDir policy_folder;
    const std::string policy_file = policy_folder.file("policy.conf");
    std::ofstream(policy_file) << "port = 70000\n";
    const Finished run = run_agent({"--port", std::to_string(free_port())},
                                   {{"XDG_CONFIG_HOME", settings.config_home()},
                                    {"TAVREL_PRINT_AGENT_TEST_POLICY_FILE", policy_file}});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(log_messages(run.output),
              std::vector<std::string>{"test policy " + policy_file +
                                       ": line 1: port \"70000\" is not a number from 1 to 65535 "
                                       "\u2014 nothing was started or changed: mend the policy"});
}

// Removing everything the install made takes the settings file and its folder too.
TEST(AgentSettings, RemoveDeletesTheSettingsFile) {
    UserSettings settings;
    settings.copy_over("token = a\n");
    const Finished run = run_agent({"--remove", "--port", std::to_string(free_port())},
                                   {{"XDG_CONFIG_HOME", settings.config_home()}});
    EXPECT_NE(run.output.find("] Deleted the settings file " + settings.file() + "\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(::access(settings.file().c_str(), F_OK), 0);
    EXPECT_NE(::access(settings.folder().c_str(), F_OK), 0);
}

}  // namespace
}  // namespace tavrel::test
