#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "agent/agent_process.h"
#include "build_settings.h"
#include "options/options.h"
#include "platform/files.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tavrel::test {
namespace {

const std::string VERSION_TEXT =
    "tavrel-print-agent " + std::string(VERSION) +
    "\n"
    "Tavrel POS print agent - silent receipt printing from any browser\n"
    "Copyright (C) 2026 Tavrel. All rights reserved.\n"
    "Listens on 127.0.0.1 only. Never requests administrator rights.\n";

TEST(AgentModes, HelpAndVersionWinOverEverythingElse) {
    const std::string help = help_text() + "\n";
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--help"}, help},
        {{"-h", "--version"}, help},
        {{"--hidden", "--help"}, help},
        {{"--install", "-h"}, help},
        {{"--version"}, VERSION_TEXT},
        {{"-V", "--list-printers"}, VERSION_TEXT},
        {{"--status", "-V", "--port", "1"}, VERSION_TEXT},
    };
    for (const auto& [args, expected] : cases) {
        const Finished run = run_agent(args);
        EXPECT_EQ(run.exit_status, 0) << args.front();
        EXPECT_EQ(run.output, expected) << args.front();
    }
    EXPECT_TRUE(help.ends_with("(comma separated)\n\n"));
}

TEST(AgentModes, ListPrintersShowsTheInstalledQueues) {
    const char* queue = std::getenv("TAVREL_TEST_PRINTER");
    if (queue == nullptr) {
        GTEST_SKIP() << "TAVREL_TEST_PRINTER names no CUPS queue (scripts/test-all.sh sets one up)";
    }
    const Finished run = run_agent({"--list-printers", "--port", "1"});
    EXPECT_EQ(run.exit_status, 0) << run.output;
    const std::regex listing(R"(Printers installed on this machine \((\d+)\):\n(  - [^\n]+\n)+)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(run.output, match, listing)) << run.output;
    const std::size_t lines =
        static_cast<std::size_t>(std::count(run.output.begin(), run.output.end(), '\n'));
    EXPECT_EQ(std::stoul(match[1]), lines - 1);
    EXPECT_NE(run.output.find(std::string("  - ") + queue + "\n"), std::string::npos);
}

// A print system without any queue: a CUPS scheduler of the test's own, listening only on a
// socket in a temporary folder, so the shared test scheduler's queues stay out of sight.
TEST(AgentModes, ListPrintersWithoutAnyQueueSaysToAddOneInCups) {
    const std::string cupsd = "/usr/sbin/cupsd";
    if (!platform::file_exists(cupsd))
        GTEST_SKIP() << "no CUPS scheduler installed";
    TempDir dir;
    const std::string socket = dir.file("cups.sock");
    for (const char* folder : {"root", "cache", "state", "spool", "log"})
        ASSERT_TRUE(platform::create_folders(dir.file(folder)));
    std::ofstream(dir.file("cupsd.conf")) << "Listen " << socket
                                          << "\nLogLevel warn\n<Location />\n  Order "
                                             "allow,deny\n  Allow all\n</Location>\n";
    std::ofstream(dir.file("cups-files.conf"))
        << "ServerRoot " << dir.file("root") << "\nCacheDir " << dir.file("cache") << "\nStateDir "
        << dir.file("state") << "\nRequestRoot " << dir.file("spool") << "\nTempDir "
        << dir.file("spool") << "\nErrorLog " << dir.file("log/error_log") << "\nAccessLog "
        << dir.file("log/access_log") << "\nPageLog " << dir.file("log/page_log") << "\n";
    const AgentProcess scheduler(
        {"-f", "-c", dir.file("cupsd.conf"), "-s", dir.file("cups-files.conf")}, {},
        AgentOutput::file, cupsd);
    for (int waited = 0; !platform::file_exists(socket) && waited < 100; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(platform::file_exists(socket)) << scheduler.output();

    const Finished run = run_agent({"--list-printers"}, {{"CUPS_SERVER", socket}});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.output,
              "No printers found. Add the printer in CUPS first (lpadmin, or the CUPS web "
              "interface at http://localhost:631).\n");
}

TEST(AgentRun, BannerDescribesTheRun) {
    TempDir dir;
    const std::uint16_t port = free_port();
    const std::string log = dir.file("logs/agent.log");
    AgentProcess agent({"stray-word", "--port", std::to_string(port), "--allow-origin",
                        "https://c.example", "--token", "t0ken", "--log", log},
                       {{"TAVREL_PRINT_AGENT_ORIGINS", "https://a.example, https://b.example"}});
    ASSERT_TRUE(agent.wait_for_output("running in the foreground")) << agent.output();
    const auto lines = log_messages(agent.output());
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[0], "tavrel-print-agent v" + std::string(VERSION) +
                            " listening on http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(lines[1],
              "allowed origins: tavrelpos.com, *.tavrelpos.com, localhost, https://a.example, "
              "https://b.example, https://c.example");
    EXPECT_EQ(lines[2], "token: required");
    EXPECT_TRUE(lines[3].starts_with("installed printers: ")) << lines[3];
    if (const char* queue = std::getenv("TAVREL_TEST_PRINTER")) {
        EXPECT_NE(lines[3].find(queue), std::string::npos) << lines[3];
    }
    // No autostart entry and no systemd service in the test's configuration folder.
    EXPECT_EQ(lines[4],
              "auto-start: not set up \u2014 run --install to start automatically at logon");
    EXPECT_EQ(lines[5], "log file: " + log);
    EXPECT_EQ(lines[6],
              "running in the foreground \u2014 keep this terminal open while printing; run with "
              "--install to start it in the background at every logon.");
    // The file has a writer of its own, which may still be a line behind the console's.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_file(log) != agent.output() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(read_file(log), agent.output());
}

TEST(AgentRun, QuietAndInstalledRuns) {
    TempDir dir;
    const std::string log = dir.file("agent.log");
    AgentProcess agent(
        {"--quiet", "--installed", "--port", std::to_string(free_port()), "--log", log});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_file(log).find("running in the background") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto lines = log_messages(read_file(log));
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[1], "allowed origins: tavrelpos.com, *.tavrelpos.com, localhost");
    EXPECT_EQ(lines[2], "token: not set (origin allowlist only)");
    EXPECT_EQ(lines[6],
              "running in the background (hidden) \u2014 no console window is needed and you "
              "do NOT need to keep this open. Manage with: tavrel-print-agent --status "
              "(stop with --stop).");
    EXPECT_EQ(agent.output(), "");
}

TEST(AgentRun, SecondAgentOnTheSamePortExitsWithStatus1) {
    const std::uint16_t port = free_port();
    AgentProcess first({"--port", std::to_string(port)});
    ASSERT_TRUE(first.wait_for_output("running in the foreground"));
    ASSERT_EQ(request(port, "GET", "/health").status, 200);

    AgentProcess second({"--port", std::to_string(port)});
    const Finished run = second.wait_for_exit();
    EXPECT_EQ(run.exit_status, 1);
    // Only the reason: a banner saying "listening on" would claim the port it did not get.
    EXPECT_EQ(log_messages(run.output),
              std::vector<std::string>{"Port " + std::to_string(port) +
                                       " is already in use \u2014 the agent may already be "
                                       "running. Use --port <n> to pick another."})
        << run.output;
}

// CUPS that cannot be reached (nothing listens where CUPS_SERVER points) is no print system
// without printers: --list-printers, the banner and /printers each say that it is not reachable.
TEST(AgentRun, AnUnreachablePrintSystemIsNamedAsSuchEverywhere) {
    const std::string scheduler = "127.0.0.1:" + std::to_string(free_port());
    const std::map<std::string, std::string> environment{{"CUPS_SERVER", scheduler}};
    const std::string reason =
        "Could not list the CUPS printers: the print system is not "
        "reachable (no CUPS scheduler answers at " +
        scheduler + ")";
    const Finished listed = run_agent({"--list-printers"}, environment);
    EXPECT_EQ(listed.exit_status, 1);
    EXPECT_EQ(listed.output, reason + "\n");

    const std::uint16_t port = free_port();
    AgentProcess agent({"--port", std::to_string(port)}, environment);
    ASSERT_TRUE(agent.wait_for_output("running in the foreground")) << agent.output();
    const auto lines = log_messages(agent.output());
    ASSERT_GE(lines.size(), 4u) << agent.output();
    EXPECT_EQ(lines[3], "installed printers: unknown \u2014 " + reason +
                            " (network printers with an IP still work)");
    const HttpAnswer printers = request(port, "GET", "/printers");
    EXPECT_EQ(printers.status, 502);
    EXPECT_EQ(printers.body, "{\"ok\":false,\"error\":\"" + reason + "\"}");
}

// What --install leaves on Linux counts at once, without a restart: the autostart entry, or the
// systemd unit with the link that enabling it makes. A unit that is not enabled starts nothing.
TEST(AgentRun, AutostartFilesTurnAutostartOnWithoutRestart) {
    struct Case {
        const char* name;
        std::vector<std::string> files;  // under the configuration folder
        bool counts;
    };
    const Case cases[] = {
        {"autostart entry", {"autostart/tavrel-print-agent.desktop"}, true},
        {"enabled service",
         {"systemd/user/tavrel-print-agent.service",
          "systemd/user/default.target.wants/tavrel-print-agent.service"},
         true},
        {"service not enabled", {"systemd/user/tavrel-print-agent.service"}, false},
    };
    for (const auto& c : cases) {
        TempDir config;
        const std::uint16_t port = free_port();
        AgentProcess agent({"--port", std::to_string(port)}, {{"XDG_CONFIG_HOME", config.path()}});
        ASSERT_TRUE(agent.wait_for_output("running in the foreground")) << c.name;
        EXPECT_NE(agent.output().find("] auto-start: not set up"), std::string::npos) << c.name;
        EXPECT_NE(request(port, "GET", "/health").body.find("\"autostart\":false}"),
                  std::string::npos)
            << c.name;
        EXPECT_NE(request(port, "GET", "/").body.find(">Off (run --install)<"), std::string::npos)
            << c.name;

        for (const auto& file : c.files) {
            const std::string path = platform::join_path(config.path(), file);
            ASSERT_TRUE(platform::create_parent_folders(path));
            ASSERT_TRUE(platform::append_to_file(path, "[Unit]\n"));
        }
        const std::string word = c.counts ? "true" : "false";
        EXPECT_NE(request(port, "GET", "/health").body.find("\"autostart\":" + word + "}"),
                  std::string::npos)
            << c.name;
        EXPECT_NE(request(port, "GET", "/").body.find(c.counts ? ">On<" : ">Off (run --install)<"),
                  std::string::npos)
            << c.name;

        AgentProcess restarted({"--port", std::to_string(free_port())},
                               {{"XDG_CONFIG_HOME", config.path()}});
        ASSERT_TRUE(restarted.wait_for_output("running in the foreground")) << c.name;
        EXPECT_NE(restarted.output().find(c.counts ? "] auto-start: registered \u2014 this agent "
                                                     "starts at logon\n"
                                                   : "] auto-start: not set up"),
                  std::string::npos)
            << c.name;
    }
}

}  // namespace
}  // namespace tavrel::test
