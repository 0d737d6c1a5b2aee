// How printers' and spoolers' own status words become the status pages see.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "printing/easy_print.h"
#include "printing/escpos_status.h"
#include "printing/printer_status.h"
#include "printing/spooler_status.h"

namespace tavrel {
namespace {

std::string status_text(const std::optional<PrinterStatus>& status) {
    if (!status) {
        return "null";
    }
    std::string text = status->ready ? (*status->ready ? "ready" : "not ready") : "?";
    for (const StatusReason reason : status->reasons) {
        text += " " + std::string(reason_name(reason));
    }
    return text;
}

TEST(EscposStatus, RequestsAreDleEotOneTwoAndFour) {
    const std::vector<std::uint8_t> expected{0x10, 0x04, 1, 0x10, 0x04, 2, 0x10, 0x04, 4};
    EXPECT_EQ(
        std::vector<std::uint8_t>(ESCPOS_STATUS_REQUESTS.begin(), ESCPOS_STATUS_REQUESTS.end()),
        expected);
}

TEST(EscposStatus, OnlyBytesWithTheFixedBitsAreReplies) {
    int replies = 0;
    for (int value = 0; value < 256; ++value) {
        const auto byte = static_cast<std::uint8_t>(value);
        const bool fixed_bits_right =
            (byte & 0x02) && (byte & 0x10) && !(byte & 0x01) && !(byte & 0x80);
        EXPECT_EQ(is_escpos_status_reply(byte), fixed_bits_right) << value;
        replies += fixed_bits_right ? 1 : 0;
    }
    EXPECT_EQ(replies, 16);  // bits 2, 3, 5 and 6 free
}

// What comes back to one request is its reply only when it is one status byte.
TEST(EscposStatus, OneRequestIsAnsweredByExactlyOneStatusByte) {
    const std::pair<std::vector<std::uint8_t>, std::optional<std::uint8_t>> cases[] = {
        {{0x12}, 0x12},
        {{0x7e}, 0x7e},
        {{}, std::nullopt},
        {{0x41}, std::nullopt},
        {{0x12, 0x12}, std::nullopt},
        {{0x12, 0x12, 0x12}, std::nullopt},  // three good replies to one request
        {{0x12, 0x32}, std::nullopt},
    };
    for (const auto& [received, reply] : cases) {
        EXPECT_EQ(escpos_status_reply_in(received), reply) << received.size();
    }
}

TEST(EscposStatus, RepliesMapToReadinessAndReasons) {
    struct Case {
        std::vector<std::uint8_t> replies;  // to DLE EOT 1, 2, 4
        std::string expected;
    };
    const std::vector<Case> cases{
        {{0x12, 0x12, 0x12}, "ready"},
        {{0x16, 0x12, 0x12}, "ready"},                // drawer pin high: no concern
        {{0x12, 0x1a, 0x12}, "ready"},                // paper being fed by the button
        {{0x12, 0x12, 0x1e}, "ready paper-low"},      // near-end, both bits
        {{0x12, 0x12, 0x16}, "ready paper-low"},      // near-end, one sensor
        {{0x1a, 0x32, 0x7e}, "not ready paper-out"},  // paper end (near-end too)
        {{0x1a, 0x12, 0x72}, "not ready paper-out"},  // sensor: no paper
        {{0x12, 0x12, 0x32}, "not ready paper-out"},  // one end sensor bit only
        {{0x1a, 0x16, 0x12}, "not ready cover-open"},
        {{0x1a, 0x36, 0x72}, "not ready paper-out cover-open"},
        {{0x1a, 0x52, 0x12}, "not ready error"},
        {{0x1a, 0x12, 0x12}, "not ready offline"},  // offline for no named cause
        {{0x3a, 0x12, 0x12}, "not ready offline"},  // waiting for online recovery
        {{0x1a, 0x12, 0x1e}, "not ready offline paper-low"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_text(decode_escpos_status(c.replies)), c.expected)
            << std::hex << int(c.replies[0]) << " " << int(c.replies[1]) << " "
            << int(c.replies[2]);
    }
}

TEST(EscposStatus, AnythingButThreeRepliesMeansNoStatus) {
    const std::vector<std::vector<std::uint8_t>> not_status{
        {},
        {0x12},
        {0x12, 0x12},
        {0x12, 0x12, 0x12, 0x12},
        {0x13, 0x12, 0x12},  // bit 0 set
        {0x12, 0x92, 0x12},  // bit 7 set
        {0x12, 0x12, 0x10},  // bit 1 clear
        {0x02, 0x12, 0x12},  // bit 4 clear
        {0x00, 0x00, 0x00},
        {0xff, 0xff, 0xff},
        {'O', 'K', '\n'},
    };
    for (const auto& replies : not_status) {
        EXPECT_EQ(status_text(decode_escpos_status(replies)), "null") << replies.size();
    }
}

TEST(WindowsSpoolerStatus, StatusBitsAttributesAndJobsMap) {
    struct Case {
        std::uint32_t status;
        std::uint32_t attributes;
        std::string expected;
    };
    const std::vector<Case> cases{
        {0, 0, "ready"},
        {0x00000400, 0, "ready"},               // PRINTING
        {0x00000200 | 0x00004000, 0, "ready"},  // BUSY, PROCESSING
        {0x00020000, 0, "ready"},               // TONER_LOW: no word, no stop
        {0x01000000, 0, "ready"},               // POWER_SAVE
        {0x00000001, 0, "not ready paused"},
        {0x00000002, 0, "not ready error"},
        {0x00000004, 0, "not ready not-accepting-jobs"},
        {0x00000008, 0, "not ready paper-jam"},
        {0x00000010, 0, "not ready paper-out"},
        {0x00000040, 0, "not ready error"},
        {0x00000080, 0, "not ready offline"},
        {0x00001000, 0, "not ready offline"},
        {0x00100000, 0, "not ready error"},
        {0x00400000, 0, "not ready cover-open"},
        {0x00800000, 0, "not ready error"},
        {0, 0x00000400, "not ready offline"},  // work offline
        {0, 0x00000040, "ready"},              // PRINTER_ATTRIBUTE_LOCAL: no state
        {0x00000010 | 0x00400000 | 0x00000001, 0x00000400,
         "not ready offline paper-out cover-open paused"},
    };
    for (const auto& c : cases) {
        const PrinterStatus status = status_from_windows_spooler(c.status, c.attributes, 3);
        EXPECT_EQ(status_text(status), c.expected) << std::hex << c.status << " " << c.attributes;
        EXPECT_EQ(status.source, StatusSource::spooler);
        EXPECT_EQ(status.queued_jobs, 3u);
    }
}

// An idle queue's printer status says "ready" until the spooler sends the next job; jobs stuck in
// the queue say otherwise.
TEST(WindowsSpoolerStatus, StuckQueuedJobsMakeAReadyLookingPrinterNotReady) {
    struct Case {
        std::uint32_t printer_status;
        std::vector<std::uint32_t> jobs;
        std::string expected;
    };
    const std::vector<Case> cases{
        {0, {}, "ready"},
        {0, {0x00000008, 0x00000010, 0x00000080, 0x00001000}, "ready"},  // spooling, printing,
                                                                         // printed, complete
        {0, {0x00000001}, "ready"},  // a paused job holds up only itself
        {0, {0x00000010 | 0x00000020}, "not ready offline"},
        {0, {0x00000008, 0x00000040}, "not ready paper-out"},
        {0, {0x00000002}, "not ready error"},
        {0, {0x00000200}, "not ready error"},  // the driver cannot print it
        {0, {0x00000400}, "not ready error"},  // the printer needs the user
        {0x00000010, {0x00000040 | 0x00000002}, "not ready paper-out error"},
    };
    for (const auto& c : cases) {
        const PrinterStatus status = status_from_windows_spooler(
            c.printer_status, 0, static_cast<std::uint32_t>(c.jobs.size()), c.jobs);
        EXPECT_EQ(status_text(status), c.expected)
            << std::hex << c.printer_status << " " << (c.jobs.empty() ? 0 : c.jobs.back());
        EXPECT_EQ(status.queued_jobs, c.jobs.size());
    }
}

TEST(WindowsSpoolerStatus, EasyPrintDriverIsKnownByNameInAnyCase) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"Remote Desktop Easy Print", true},
        {"remote desktop easy print", true},
        {"Terminal Services Easy Print", true},
        {"Generic / Text Only", false},
        {"EPSON TM-T88V Receipt", false},
        {"Remote Desktop Easy Print v2", false},
        {"", false},
    };
    for (const auto& [driver, easy_print] : cases) {
        EXPECT_EQ(is_easy_print_driver(driver), easy_print) << driver;
    }
    const std::string message = easy_print_message("Receipt (redirected 2)");
    EXPECT_NE(message.find("\"Receipt (redirected 2)\""), std::string::npos) << message;
    EXPECT_NE(message.find("\"Use Remote Desktop Easy Print printer driver first\""),
              std::string::npos)
        << message;
}

TEST(CupsSpoolerStatus, StateReasonsAcceptanceAndJobsMap) {
    struct Case {
        int state;
        std::vector<std::string> reasons;
        bool accepting;
        std::string expected;
    };
    const std::vector<Case> cases{
        {3, {"none"}, true, "ready"},
        {4, {"none"}, true, "ready"},
        {3, {"media-empty"}, true, "not ready paper-out"},
        {3, {"media-empty-error"}, true, "not ready paper-out"},
        {3, {"media-needed-warning"}, true, "not ready paper-out"},
        {3, {"media-low-report"}, true, "ready paper-low"},
        {3, {"media-jam-error"}, true, "not ready paper-jam"},
        {3, {"door-open-error"}, true, "not ready cover-open"},
        {3, {"cover-open"}, true, "not ready cover-open"},
        {3, {"offline-report"}, true, "not ready offline"},
        {5, {"paused"}, true, "not ready paused"},
        {5, {"none"}, true, "not ready paused"},
        {3, {"none"}, false, "not ready not-accepting-jobs"},
        {3, {"toner-low-warning", "cups-insecure-filter-warning"}, true, "ready"},
        {3, {"fuser-over-temp-error"}, true, "not ready error"},
        {3, {"connecting-to-device"}, true, "ready"},
        {5,
         {"media-empty-error", "door-open-error", "paused"},
         false,
         "not ready paper-out cover-open paused not-accepting-jobs"},
    };
    for (const auto& c : cases) {
        const PrinterStatus status = status_from_cups(c.state, c.reasons, c.accepting, 2);
        EXPECT_EQ(status_text(status), c.expected) << c.state << " " << c.reasons[0];
        EXPECT_EQ(status.source, StatusSource::spooler);
        EXPECT_EQ(status.queued_jobs, 2u);
    }
}

}  // namespace
}  // namespace tavrel
