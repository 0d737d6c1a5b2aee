// The one reader of the printer a request names: transport choice, port, label, text bounds, and
// the parsed body's memory.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "http/memory_budget.h"
#include "http/printer_request.h"
#include "json/json_reader.h"
#include "support/event_log_fixture.h"

namespace tavrel {
namespace {

// "tcp host:port", "spooler name" or "none", in brackets so blank names stay visible.
std::string describe(const std::optional<PrinterTarget>& target) {
    if (!target)
        return "none";
    if (const auto* network = std::get_if<NetworkPrinter>(&*target))
        return "tcp [" + network->host + "]:" + std::to_string(network->port);
    return "spooler [" + std::get<InstalledPrinter>(*target).name + "]";
}

struct ChoiceCase {
    std::string body;
    std::string target;  // as `describe` gives it
    std::string label;
};

void expect_choices(const std::vector<ChoiceCase>& cases) {
    for (const ChoiceCase& c : cases) {
        auto body = parse_json(c.body);
        ASSERT_TRUE(body) << c.body << ": " << body.error();
        const auto choice = read_printer_choice(*body);
        ASSERT_TRUE(choice) << c.body << ": " << choice.error();
        EXPECT_EQ(describe(choice->target), c.target) << c.body;
        EXPECT_EQ(choice->label, c.label) << c.body;
    }
}

TEST(PrinterRequest, TransportChoiceTargetAndLabel) {
    expect_choices({
        // Nothing to print to.
        {R"({})", "none", "?:9100"},
        {R"([])", "none", "?:9100"},
        {R"("10.0.0.5")", "none", "?:9100"},
        {R"({"printer":"10.0.0.5"})", "none", "?:9100"},
        {R"({"printer":{"ip":" \t","osPrinterName":"\u2003"}})", "none", "\u2003"},
        {R"({"printer":{"ip":5,"osPrinterName":null}})", "none", "?:9100"},
        // Automatic choice: a name that is not blank first, then an address.
        {R"({"printer":{"ip":"10.0.0.5"}})", "tcp [10.0.0.5]:9100", "10.0.0.5:9100"},
        {R"({"printer":{"osPrinterName":"Kitchen"}})", "spooler [Kitchen]", "Kitchen"},
        {R"({"printer":{"osPrinterName":"Kitchen","ip":"10.0.0.5"}})", "spooler [Kitchen]",
         "Kitchen"},
        {R"({"printer":{"osPrinterName":" Bar ","ip":"10.0.0.5"}})", "spooler [ Bar ]", " Bar "},
        // A blank name (Unicode white space too) gives way to the address, yet names the printer.
        {R"({"printer":{"osPrinterName":"  ","ip":"10.0.0.5"}})", "tcp [10.0.0.5]:9100", "  "},
        {R"({"printer":{"osPrinterName":"\u3000","ip":"10.0.0.5"}})", "tcp [10.0.0.5]:9100",
         "\u3000"},
        {R"({"printer":{"osPrinterName":["Kitchen"],"ip":"10.0.0.5"}})", "tcp [10.0.0.5]:9100",
         "10.0.0.5:9100"},
        // An explicit transport wins, even over what the printer object says.
        {R"({"transport":"tcp","printer":{"osPrinterName":"Kitchen","ip":"10.0.0.5"}})",
         "tcp [10.0.0.5]:9100", "Kitchen"},
        {R"({"transport":"tcp","printer":{"osPrinterName":"Kitchen"}})", "tcp []:9100", "Kitchen"},
        {R"({"transport":"tcp"})", "tcp []:9100", "?:9100"},
        {R"({"transport":"spooler","printer":{"ip":"10.0.0.5","port":515}})", "spooler []",
         "10.0.0.5:515"},
        {R"({"transport":"spooler"})", "spooler []", "?:9100"},
        // Only the exact words name a transport.
        {R"({"transport":"TCP","printer":{"osPrinterName":"Kitchen","ip":"10.0.0.5"}})",
         "spooler [Kitchen]", "Kitchen"},
        {R"({"transport":["tcp"],"printer":{"osPrinterName":"Kitchen","ip":"10.0.0.5"}})",
         "spooler [Kitchen]", "Kitchen"},
        {R"({"transport":"spooler ","printer":{"ip":"10.0.0.5"}})", "tcp [10.0.0.5]:9100",
         "10.0.0.5:9100"},
        // The first of repeated keys counts.
        {R"({"printer":{"ip":"10.0.0.5","ip":"10.0.0.6"},"printer":{"ip":"10.0.0.7"}})",
         "tcp [10.0.0.5]:9100", "10.0.0.5:9100"},
        // Texts are used unchanged.
        {R"({"printer":{"ip":" printer.local\n"}})", "tcp [ printer.local\n]:9100",
         " printer.local\n:9100"},
    });
}

// The label names the port connected to: 0 and everything below 1 stand for 9100.
TEST(PrinterRequest, PortIsClampedAndZeroMeansTheDefault) {
    const std::vector<std::pair<std::string, std::string>> ports{
        {"9101", "9101"},   {"1", "1"},          {"65535", "65535"}, {"65535.9", "65535"},
        {"70000", "65535"}, {"1e400", "65535"},  {"515.99", "515"},  {"1.5", "1"},
        {"0", "9100"},      {"0.5", "9100"},     {"-0", "9100"},     {"-5", "9100"},
        {"-1e400", "9100"}, {"\"515\"", "9100"}, {"true", "9100"},   {"null", "9100"},
    };
    std::vector<ChoiceCase> cases;
    for (const auto& [port, used] : ports) {
        cases.push_back({R"({"printer":{"ip":"10.0.0.5","port":)" + port + "}}",
                         "tcp [10.0.0.5]:" + used, "10.0.0.5:" + used});
    }
    // No printer object: the default port in the label too.
    cases.push_back({R"({"transport":"tcp","port":515})", "tcp []:9100", "?:9100"});
    expect_choices(cases);
}

TEST(PrinterRequest, OverlongTextsAreRefusedIpFirst) {
    const std::string ip_at_bound(MAX_IP_BYTES, 'a');
    const std::string name_at_bound(MAX_PRINTER_NAME_BYTES, 'P');
    const auto printer = [](const std::string& members) {
        return R"({"printer":{)" + members + "}}";
    };
    const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases{
        {printer(R"("ip":")" + ip_at_bound + "\""), std::nullopt},
        {printer(R"("ip":")" + ip_at_bound + "a\""), IP_TOO_LONG},
        {printer(R"("osPrinterName":")" + name_at_bound + "\""), std::nullopt},
        {printer(R"("osPrinterName":")" + name_at_bound + "P\""), PRINTER_NAME_TOO_LONG},
        // Bytes count, not characters: 128 two-byte characters are 256 bytes.
        {printer(R"("osPrinterName":")" +
                 [] {
                     std::string s;
                     for (int i = 0; i < 128; ++i)
                         s += "\xC3\xA9";
                     return s;
                 }() +
                 "\""),
         PRINTER_NAME_TOO_LONG},
        {printer(R"("osPrinterName":")" + name_at_bound + "P\",\"ip\":\"" + ip_at_bound + "a\""),
         IP_TOO_LONG},
        // Bounded whether or not the text is used: the transport names the other target.
        {R"({"transport":"spooler","printer":{"osPrinterName":"K","ip":")" + ip_at_bound + "a\"}}",
         IP_TOO_LONG},
        // A text of another kind is no text, whatever its size.
        {printer(R"("ip":[")" + ip_at_bound + "a\"],\"osPrinterName\":\"K\""), std::nullopt},
    };
    for (const auto& [text, refusal] : cases) {
        auto body = parse_json(text);
        ASSERT_TRUE(body) << text;
        const auto choice = read_printer_choice(*body);
        if (refusal) {
            ASSERT_FALSE(choice) << text.substr(0, 60);
            EXPECT_EQ(choice.error(), *refusal);
        } else {
            EXPECT_TRUE(choice) << text.substr(0, 60) << ": " << choice.error();
        }
    }
}

class PrinterRequestReading : public test::EventLogFixture {};

TEST_F(PrinterRequestReading, TheParsedBodyHoldsItsMemoryUntilItGoes) {
    Request request;
    request.body = R"({"printer":{"osPrinterName":"Kitchen"},"data":[1,2,3]})";
    const std::size_t bound = json_memory_bound(request.body);
    MemoryBudget budget(bound);
    {
        auto read = read_printer_request(request, budget, "a printer status request");
        ASSERT_TRUE(read) << read.error().body;
        EXPECT_EQ(budget.in_use(), bound);
        EXPECT_EQ(read->body.get("data")->elements().size(), 3u);
        EXPECT_EQ(describe(read->printer.target), "spooler [Kitchen]");
        // Meanwhile nothing else fits.
        auto second = read_printer_request(request, budget, "a printer status request");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().status, 503);
        EXPECT_EQ(second.error().body,
                  "{\"ok\":false,\"error\":\"" + std::string(BUSY_MESSAGE) + "\"}");
    }
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_NE(logged().find("] refused a printer status request: " + std::to_string(bound) +
                            " more bytes of memory are not available now\n"),
              std::string::npos)
        << logged();
}

TEST_F(PrinterRequestReading, RefusalsAreWholeAnswersAndGiveTheMemoryBack) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "Invalid JSON body: Unexpected end of input."},
        {R"({"printer":{}} x)", "Invalid JSON body: Unexpected trailing content at position 15."},
        {R"({"printer":{"ip":")" + std::string(MAX_IP_BYTES + 1, 'a') + "\"}}",
         std::string(IP_TOO_LONG)},
    };
    MemoryBudget budget(REQUEST_MEMORY_BUDGET_BYTES);
    for (const auto& [body, message] : cases) {
        Request request;
        request.body = body;
        const auto read = read_printer_request(request, budget, "a print job");
        ASSERT_FALSE(read) << body;
        EXPECT_EQ(read.error().status, 400);
        EXPECT_EQ(read.error().body, "{\"ok\":false,\"error\":\"" + message + "\"}");
        EXPECT_EQ(budget.in_use(), 0u) << body;
    }
    EXPECT_EQ(logged(), "") << "a refused body is answered, not logged";
}

}  // namespace
}  // namespace tavrel
