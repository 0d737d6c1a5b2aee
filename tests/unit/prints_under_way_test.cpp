#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/print_endpoint.h"
#include "http/prints_under_way.h"
#include "jobs/job_ids.h"
#include "support/http_client.h"
#include "support/loopback_pair.h"

namespace tavrel {
namespace {

const JobIdStore::Scope PAGE_ORIGIN = std::string("http://localhost:3000");

// Everything the page has received once the agent's side shut its sending, or nothing within a
// moment.
std::string received_by_page(const platform::Socket& page) {
    std::string text;
    char buffer[4096];
    while (true) {
        const auto readable = platform::wait_readable(page, std::chrono::milliseconds(500));
        if (!readable || !*readable)
            return text;
        const auto got = platform::receive_some(page, buffer);
        if (!got || *got == 0)
            return text;
        text.append(buffer, *got);
    }
}

// A stop that cannot wait any longer answers the page of each print whose bytes are going out,
// keeps its job id as one that may have printed, and leaves every other request alone.
TEST(PrintsUnderWay, ACutPrintsPageIsAnsweredAndItsIdMayHavePrinted) {
    auto printing = test::connect_over_loopback();
    auto reading = test::connect_over_loopback();
    auto done = test::connect_over_loopback();
    ASSERT_TRUE(printing && reading && done);
    JobIdStore ids;
    ASSERT_FALSE(ids.claim(PAGE_ORIGIN, "cut-job").earlier.has_value());
    std::optional<JobIdHold> hold;
    hold.emplace(ids, PAGE_ORIGIN, "cut-job");

    PrintsUnderWay prints;
    PageUnderWay cut_page(prints, printing->server, std::string(*PAGE_ORIGIN));
    PageUnderWay reading_page(prints, reading->server, std::nullopt);  // still reading its body
    PageUnderWay done_page(prints, done->server, std::nullopt);        // its bytes went out
    cut_page.sending(PAGE_ORIGIN, "cut-job");
    done_page.sending(PAGE_ORIGIN, std::nullopt);
    EXPECT_TRUE(done_page.sent());

    EXPECT_EQ(prints.cut(ids), 1u);
    EXPECT_EQ(prints.cut(ids), 0u) << "a page is answered once";

    const test::HttpAnswer answer = test::parse_answer(received_by_page(printing->client));
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.body, "{\"ok\":false,\"error\":\"" + std::string(MAYBE_PRINTED_MESSAGE) +
                               "\",\"maybePrinted\":true}");
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), *PAGE_ORIGIN);
    EXPECT_FALSE(cut_page.sent());
    EXPECT_FALSE(cut_page.may_answer());
    EXPECT_TRUE(reading_page.may_answer());
    EXPECT_TRUE(done_page.may_answer());
    EXPECT_EQ(received_by_page(reading->client), "");
    EXPECT_EQ(received_by_page(done->client), "");

    // The print's own end (here: it went on and finished) no longer changes the id's word.
    hold->printed({"tcp", 10});
    hold.reset();
    const auto retry = ids.claim(PAGE_ORIGIN, "cut-job").earlier;
    ASSERT_TRUE(retry.has_value());
    EXPECT_TRUE(retry->maybe_printed);
}

}  // namespace
}  // namespace tavrel
