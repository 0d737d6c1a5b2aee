// The Windows platform layer against the real Win32 and Winsock APIs (run under Wine here).
#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>
#include <winspool.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/code_pages_windows.h"
#include "platform/connection_owner.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/stop_events.h"
#include "platform/thread.h"
#include "platform/user_registry.h"
#include "platform/wide_text_windows.h"
#include "printing/network_transport.h"
#include "printing/printer_enumeration.h"
#include "printing/spooler_transport.h"
#include "printing/spooler_transport_test_seam_windows.h"
#include "support/loopback_pair.h"
#include "support/temp_dir.h"

namespace tavrel::platform {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Code pages: schtasks's messages in the console's OEM code page, launcher scripts in the ANSI
// code page

TEST(CodePages, DecodesToolOutputFromTheGivenCodePage) {
    struct Case {
        unsigned code_page;
        std::string_view bytes;
        std::string_view utf8;
    };
    const Case cases[] = {
        // German Windows (OEM 850): "Zugriff verweigert" with its umlauts.
        {850,
         "FEHLER: Zugriff verweigert. \x81"
         "ber\x94\x84\xE1",
         "FEHLER: Zugriff verweigert. \u00fcber\u00f6\u00e4\u00df"},
        // French Windows (OEM 850): "Accès refusé".
        {850, "ERREUR\xFF: Acc\x8As refus\x82.", "ERREUR\u00a0: Acc\u00e8s refus\u00e9."},
        // US Windows (OEM 437): a box-drawing line and a pound sign.
        {437, "\xC4\xC4 \x9C", "\u2500\u2500 \u00a3"},
        {1252, "\x80 caf\xE9", "\u20ac caf\u00e9"},
        {850, "", ""},
        {65001, "caf\xC3\xA9", "caf\u00e9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_code_page(c.bytes, c.code_page), c.utf8) << c.code_page << " " << c.utf8;
    }
}

TEST(CodePages, EncodesOnlyWhatTheCodePageHoldsExactly) {
    struct Case {
        unsigned code_page;
        std::string_view utf8;
        std::optional<std::string_view> bytes;
    };
    const Case cases[] = {
        {1252, "C:\\Kassen\\J\u00fcrgen\\a.exe", "C:\\Kassen\\J\xFCrgen\\a.exe"},
        {1252, "\u20ac", "\x80"},
        {1252, "plain", "plain"},
        {1252, "\u0100", std::nullopt},        // would be a best fit "A"
        {1252, "\u30ec\u30b8", std::nullopt},  // Japanese: not in the Western code page
        {1251, "\u0418\u0432\u0430\u043d", "\xC8\xE2\xE0\xED"},
        {1251, "J\u00fcrgen", std::nullopt},
        {65001, "J\u00fcrgen", "J\u00fcrgen"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_code_page_exactly(c.utf8, c.code_page), c.bytes)
            << c.code_page << " " << c.utf8;
    }
}

// ---------------------------------------------------------------------------------------------
// Text conversion

struct WideCase {
    const char* name;
    std::wstring_view wide;
    std::string_view utf8;
};

class WideToUtf8 : public testing::TestWithParam<WideCase> {};

TEST_P(WideToUtf8, ConvertsLossily) {
    EXPECT_EQ(wide_to_utf8(GetParam().wide), GetParam().utf8);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WideToUtf8,
    testing::Values(WideCase{"empty", L"", ""}, WideCase{"ascii", L"Receipt 1", "Receipt 1"},
                    WideCase{"two_bytes", L"K\u00fcche",
                             "K\xc3\xbc"
                             "che"},
                    WideCase{"three_bytes", L"\u20ac", "\xe2\x82\xac"},
                    WideCase{"last_bmp", L"\uffff", "\xef\xbf\xbf"},
                    WideCase{"pair", L"\xd83d\xde00", "\xf0\x9f\x98\x80"},
                    WideCase{"highest", L"\xdbff\xdfff", "\xf4\x8f\xbf\xbf"},
                    WideCase{"lone_high_at_end", L"a\xd83d", "a\xef\xbf\xbd"},
                    WideCase{"lone_high_before_text", L"\xd83dz", "\xef\xbf\xbdz"},
                    WideCase{"lone_low", L"\xde00", "\xef\xbf\xbd"},
                    WideCase{"reversed_pair", L"\xde00\xd83d", "\xef\xbf\xbd\xef\xbf\xbd"},
                    WideCase{"embedded_nul", std::wstring_view(L"a\0b", 3),
                             std::string_view("a\0b", 3)}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(WideToUtf8Strict, RefusesUnpairedSurrogatesOnly) {
    EXPECT_EQ(wide_to_utf8_strict(L"\xd83d\xde00 \u20ac"), "\xf0\x9f\x98\x80 \xe2\x82\xac");
    EXPECT_EQ(wide_to_utf8_strict(L""), "");
    EXPECT_EQ(wide_to_utf8_strict(L"a\xd83d"), std::nullopt);
    EXPECT_EQ(wide_to_utf8_strict(L"\xde00"), std::nullopt);
}

struct Utf8Case {
    const char* name;
    std::string_view utf8;
    std::wstring_view wide;
};

class Utf8ToWide : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ToWide, ReplacesEachMaximalIllFormedPart) {
    EXPECT_EQ(utf8_to_wide(GetParam().utf8), GetParam().wide);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8ToWide,
    testing::Values(Utf8Case{"ascii", "C:\\Temp\\a.log", L"C:\\Temp\\a.log"},
                    Utf8Case{"all_lengths", "\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80",
                             L"\u00fc\u20ac\xd83d\xde00"},
                    Utf8Case{"highest", "\xf4\x8f\xbf\xbf", L"\xdbff\xdfff"},
                    Utf8Case{"lone_continuation", "a\x80z", L"a\ufffdz"},
                    Utf8Case{"truncated_three", "\xe2\x82z", L"\ufffdz"},
                    Utf8Case{"truncated_at_end", "a\xf0\x9f\x98", L"a\ufffd"},
                    Utf8Case{"overlong_two", "\xc0\xaf", L"\ufffd\ufffd"},
                    Utf8Case{"overlong_three", "\xe0\x80\xaf", L"\ufffd\ufffd\ufffd"},
                    Utf8Case{"surrogate", "\xed\xa0\x80", L"\ufffd\ufffd\ufffd"},
                    Utf8Case{"above_max", "\xf4\x90\x80\x80", L"\ufffd\ufffd\ufffd\ufffd"},
                    Utf8Case{"invalid_lead", "\xff\xfe", L"\ufffd\ufffd"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------------
// Error texts

TEST(OsErrorText, SystemDescriptionOnOneLineThenCode) {
    for (const int code :
         {static_cast<int>(ERROR_FILE_NOT_FOUND), WSAEADDRINUSE, WSAECONNREFUSED}) {
        const std::string text = os_error_text(code);
        const std::string suffix = " (os error " + std::to_string(code) + ")";
        ASSERT_TRUE(text.ends_with(suffix)) << text;
        const std::string description = text.substr(0, text.size() - suffix.size());
        EXPECT_FALSE(description.empty()) << code;
        EXPECT_EQ(description.find_first_of("\r\n"), std::string::npos) << text;
        EXPECT_FALSE(description.ends_with(' ')) << text;
    }
}

TEST(OsErrorText, LastErrorOfAFileCallAndOfASocketCall) {
    ASSERT_FALSE(DeleteFileW(L"C:\\no such folder here\\x"));
    const OsError file = last_os_error("DeleteFileW");
    EXPECT_EQ(file, (OsError{"DeleteFileW", ERROR_PATH_NOT_FOUND}));
    EXPECT_EQ(file.text(), os_error_text(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(file.text_with_call(), "DeleteFileW: " + file.text());

    start_sockets();
    ASSERT_EQ(closesocket(INVALID_SOCKET), SOCKET_ERROR);
    const OsError socket = last_socket_error("closesocket");
    EXPECT_EQ(socket, (OsError{"closesocket", WSAENOTSOCK}));
    EXPECT_TRUE(socket.text().ends_with(" (os error 10038)")) << socket.text();
}

TEST(OsErrorText, UnknownCodeStillNamesTheCode) {
    EXPECT_TRUE(os_error_text(0x3fffffff).ends_with(" (os error 1073741823)"));
}

// ---------------------------------------------------------------------------------------------
// Environment

class Environment : public testing::Test {
  protected:
    static constexpr const wchar_t* NAME = L"TAVREL_PLATFORM_TEST_VARIABLE";
    void TearDown() override { SetEnvironmentVariableW(NAME, nullptr); }
};

TEST_F(Environment, MissingVariableIsNotSet) {
    SetEnvironmentVariableW(NAME, nullptr);
    EXPECT_EQ(environment_variable("TAVREL_PLATFORM_TEST_VARIABLE"), std::nullopt);
}

TEST_F(Environment, EmptyValueIsSet) {
    ASSERT_TRUE(SetEnvironmentVariableW(NAME, L""));
    EXPECT_EQ(environment_variable("TAVREL_PLATFORM_TEST_VARIABLE"), "");
}

TEST_F(Environment, ValueComesBackAsUtf8) {
    ASSERT_TRUE(SetEnvironmentVariableW(NAME, L"https://k\u00fcche.example,\xd83d\xde00"));
    EXPECT_EQ(environment_variable("TAVREL_PLATFORM_TEST_VARIABLE"),
              "https://k\xc3\xbc"
              "che.example,\xf0\x9f\x98\x80");
}

TEST_F(Environment, LongValueIsReadWhole) {
    // Longer than the first buffer the reader tries, shorter than the system's limit of 32767.
    std::wstring long_value(32000, L'x');
    long_value.back() = L'\u20ac';
    ASSERT_TRUE(SetEnvironmentVariableW(NAME, long_value.c_str()));
    const auto value = environment_variable("TAVREL_PLATFORM_TEST_VARIABLE");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->size(), 31999u + 3u);
    EXPECT_TRUE(*value == std::string(31999, 'x') + "\xe2\x82\xac");
}

TEST_F(Environment, InvalidUtf16CountsAsNotSet) {
    ASSERT_TRUE(SetEnvironmentVariableW(NAME, L"abc\xd800"));
    EXPECT_EQ(environment_variable("TAVREL_PLATFORM_TEST_VARIABLE"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// The current user's registry

std::optional<std::string> stored(const std::string& key, const std::string& name) {
    auto value = read_user_registry_string(key, name);
    if (!value) {
        ADD_FAILURE() << "reading " << key << " " << name << ": " << value.error();
        return std::nullopt;
    }
    return *value;
}

TEST(UserRegistry, WritesReadsAndDeletesValuesAndKeys) {
    const std::string key = "Software\\Tavrel\\PlatformTest\\K\u00fcrzel";
    ASSERT_TRUE(delete_user_registry_key("Software\\Tavrel\\PlatformTest").has_value());

    // Missing key and missing value read as none; deleting them is not an error.
    EXPECT_EQ(stored(key, "Name"), std::optional<std::string>());
    EXPECT_TRUE(delete_user_registry_value(key, "Name").has_value());

    const std::string text = "\"C:\\Kassen\\J\u00fcrgen\\print-agent.exe\" --hidden";
    ASSERT_TRUE(write_user_registry_values(
                    key, {{"Name", text}, {"Count", std::uint32_t{42}}, {"", "default"}})
                    .has_value());
    EXPECT_EQ(stored(key, "Name"), std::optional<std::string>(text));
    EXPECT_EQ(stored(key, ""), std::optional<std::string>("default"));
    DWORD count = 0;
    DWORD size = sizeof count;
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, utf8_to_wide(key).c_str(), L"Count", RRF_RT_REG_DWORD,
                           nullptr, &count, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(count, 42u);

    // A long value is read whole.
    const std::string long_text(5000, 'x');
    ASSERT_TRUE(write_user_registry_values(key, {{"Long", long_text}}).has_value());
    EXPECT_EQ(stored(key, "Long"), std::optional<std::string>(long_text));

    ASSERT_TRUE(delete_user_registry_value(key, "Name").has_value());
    EXPECT_EQ(stored(key, "Name"), std::optional<std::string>());
    EXPECT_EQ(stored(key, "Long"), std::optional<std::string>(long_text));

    // The key goes with its subkeys.
    ASSERT_TRUE(delete_user_registry_key("Software\\Tavrel\\PlatformTest").has_value());
    EXPECT_EQ(stored(key, "Long"), std::optional<std::string>());
    HKEY opened = nullptr;
    EXPECT_EQ(
        RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Tavrel\\PlatformTest", 0, KEY_READ, &opened),
        ERROR_FILE_NOT_FOUND);
}

// ---------------------------------------------------------------------------------------------
// Files

TEST(JoinPath, PutsOneSeparatorBetweenParts) {
    struct Case {
        std::string base;
        std::string_view name;
        std::string joined;
    };
    const std::array cases{
        Case{"C:\\Users\\a", "log.txt", "C:\\Users\\a\\log.txt"},
        Case{"C:\\Users\\a\\", "log.txt", "C:\\Users\\a\\log.txt"},
        Case{"C:/Users/a/", "log.txt", "C:/Users/a/log.txt"},
        Case{"C:", "x", "C:\\x"},
        Case{"", "Tavrel", "Tavrel"},  // an empty folder variable gives a relative path
    };
    for (const auto& c : cases) {
        EXPECT_EQ(join_path(c.base, c.name), c.joined) << c.base;
    }
}

// Read through the wide API, since the C++ streams of this runtime take ANSI paths.
std::string read_whole_file(const std::string& path) {
    const HANDLE file = CreateFileW(utf8_to_wide(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return "(cannot open)";
    }
    std::string content;
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(file, buffer, sizeof buffer, &count, nullptr) && count > 0) {
        content.append(buffer, count);
    }
    CloseHandle(file);
    return content;
}

class Files : public testing::Test {
  protected:
    test::TempDir dir;
    // A folder name no ANSI code page holds, so any narrow-API path would lose it.
    std::string unicode_folder() const {
        return dir.path() + "\\\xc3\xbcn\xc3\xaf \xe2\x82\xac\xf0\x9f\x98\x80";
    }
};

TEST_F(Files, CreatesEveryMissingLevelWithEitherSeparator) {
    const std::string file = unicode_folder() + "/one\\two/three\\agent.log";
    ASSERT_TRUE(create_parent_folders(file));
    const std::wstring folder = utf8_to_wide(unicode_folder() + "\\one\\two\\three");
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_FALSE(file_exists(file));  // only the folders are made
    EXPECT_TRUE(create_parent_folders(file)) << "existing folders are fine";
}

TEST_F(Files, RefusesWhenALevelIsAFile) {
    const std::string blocker = dir.file("blocker");
    ASSERT_TRUE(append_to_file(blocker, "x"));
    EXPECT_FALSE(create_parent_folders(blocker + "\\inner\\agent.log"));
}

TEST_F(Files, AppendsCreatesAndMeasures) {
    ASSERT_TRUE(create_parent_folders(unicode_folder() + "\\agent.log"));
    const std::string file = unicode_folder() + "\\agent.log";
    EXPECT_FALSE(file_exists(file));
    EXPECT_EQ(file_size(file), std::nullopt);
    ASSERT_TRUE(append_to_file(file, "first line\n"));
    ASSERT_TRUE(append_to_file(file, std::string_view("\0\r\n\xff", 4)));
    EXPECT_TRUE(file_exists(file));
    EXPECT_EQ(file_size(file), 15u);
    EXPECT_EQ(read_whole_file(file), std::string("first line\n\0\r\n\xff", 15))
        << "bytes are written unchanged, no newline translation";
}

TEST_F(Files, AppendWorksWhileAnotherHandleHoldsTheFile) {
    const std::string file = dir.file("shared.log");
    ASSERT_TRUE(append_to_file(file, "a"));
    // A reader such as an editor or the status command keeps the file open meanwhile.
    const HANDLE reader = CreateFileW(utf8_to_wide(file).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(append_to_file(file, "b"));
    EXPECT_TRUE(rename_replacing(file, dir.file("shared.log.1")));
    CloseHandle(reader);
    EXPECT_EQ(read_whole_file(dir.file("shared.log.1")), "ab");
}

TEST_F(Files, RenameReplacesAnExistingTarget) {
    const std::string from = dir.file("agent.log");
    const std::string to = dir.file("agent.log.1");
    ASSERT_TRUE(append_to_file(from, "new"));
    ASSERT_TRUE(append_to_file(to, "old and longer"));
    ASSERT_TRUE(rename_replacing(from, to));
    EXPECT_FALSE(file_exists(from));
    EXPECT_EQ(read_whole_file(to), "new");
    const auto again = rename_replacing(from, to);
    ASSERT_FALSE(again) << "the source is gone";
    EXPECT_EQ(again.error(), (OsError{"MoveFileExW", ERROR_FILE_NOT_FOUND}));
}

TEST_F(Files, AppendFailsInAMissingFolder) {
    const auto appended = append_to_file(dir.file("missing\\agent.log"), "x");
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), (OsError{"CreateFileW", ERROR_PATH_NOT_FOUND}));
}

// The job-id journal's file: a record a full disk took only in part is cut off, later records
// still land at the (new) end, and a flush reaches the disk.
TEST_F(Files, JournalFileIsCutBackAndFlushed) {
    const std::string file = unicode_folder() + "\\job-ids.journal";
    ASSERT_TRUE(create_parent_folders(file));
    OpenFile journal;
    ASSERT_TRUE(open_for_appending(file, journal));
    ASSERT_TRUE(append_record(journal, "one\n"));
    const auto size = open_file_size(journal);
    ASSERT_TRUE(size) << size.error().text_with_call();
    EXPECT_EQ(*size, 4u);
    ASSERT_TRUE(append_record(journal, "two, torn"));
    const auto cut = cut_file(journal, *size);
    ASSERT_TRUE(cut) << cut.error().text_with_call();
    EXPECT_EQ(read_whole_file(file), "one\n");
    ASSERT_TRUE(append_record(journal, "three\n"));
    const auto flushed = flush_file(journal);
    EXPECT_TRUE(flushed) << flushed.error().text_with_call();
    EXPECT_EQ(read_whole_file(file), "one\nthree\n");
    EXPECT_EQ(open_file_size(journal), 10u);
}

// A missing journal is an empty one; a journal that is there but cannot be read is not.
TEST_F(Files, ReadIfPresentTellsMissingFromUnreadable) {
    const std::string file = dir.file("present.journal");
    ASSERT_TRUE(append_to_file(file, "kept\n"));
    using Read = std::expected<std::optional<std::string>, OsError>;
    EXPECT_EQ(read_file_if_present(file), Read(std::string("kept\n")));
    EXPECT_EQ(read_file_if_present(dir.file("missing.journal")), Read(std::nullopt));
    EXPECT_EQ(read_file_if_present(dir.file("missing\\folder.journal")), Read(std::nullopt));
    // Held by another program that shares nothing: it exists, and cannot be read now.
    const HANDLE holder = CreateFileW(utf8_to_wide(file).c_str(), GENERIC_READ, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const auto held = read_file_if_present(file);
    CloseHandle(holder);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), (OsError{"CreateFileW", ERROR_SHARING_VIOLATION}));
}

// A replacement that fails leaves no ".new" copy behind to fill the disk.
TEST_F(Files, FailedDurableReplaceLeavesNoCopy) {
    const std::string target = dir.file("a-folder");
    ASSERT_TRUE(create_folders(target));
    EXPECT_FALSE(replace_file_durably(target, "records\n"));
    EXPECT_FALSE(file_exists(target + ".new"));
}

// ---------------------------------------------------------------------------------------------
// Sockets

TEST(Sockets, ListensOnLoopbackAndExchangesBytes) {
    auto pair = test::connect_over_loopback(8);
    ASSERT_TRUE(pair) << pair.error();
    ASSERT_NE(local_port(pair->listener), 0);
    const Socket& client = pair->client;
    const Socket& served = pair->server;

    // Larger than any socket buffer, so send_all must loop.
    std::string payload(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>(i * 7 % 251);
    }
    // A stuck receiver must not leave the sender blocked for ever.
    ASSERT_TRUE(set_io_timeouts(client, 20s, 20s));
    std::string send_error;
    std::jthread sender([&] {
        auto result = send_all(client, payload);
        if (!result)
            send_error = result.error();
        shutdown_sending(client);
    });

    std::string received;
    std::array<char, 65536> buffer;
    for (;;) {
        auto count = receive_some(served, buffer);
        ASSERT_TRUE(count) << count.error();
        if (*count == 0)
            break;  // the client's shutdown_sending
        received.append(buffer.data(), *count);
    }
    sender.join();
    EXPECT_EQ(send_error, "");
    EXPECT_EQ(received.size(), payload.size());
    EXPECT_TRUE(received == payload);
}

// The delivery check: once the peer has read every byte, the send queue is empty, or the system
// cannot tell (SIO_TCP_INFO needs Windows 10 1703; Wine may lack it): never a count left over.
// A reset on close reaches the peer as a reset, and the peer's reset shows as the connection's
// error.
TEST(Sockets, DeliveryQueueResetOnCloseAndConnectionError) {
    auto pair = test::connect_over_loopback(8);
    ASSERT_TRUE(pair) << pair.error();
    const Socket& client = pair->client;
    Socket& served = pair->server;

    const std::string payload(2048, 'R');
    ASSERT_TRUE(send_all(client, payload));
    std::string received;
    std::array<char, 4096> buffer;
    while (received.size() < payload.size()) {
        auto count = receive_some(served, buffer);
        ASSERT_TRUE(count && *count > 0);
        received.append(buffer.data(), *count);
    }
    auto left = unacknowledged_bytes(client, 0, payload.size());
    for (int i = 0; i < 200 && left && *left != 0; ++i) {
        std::this_thread::sleep_for(10ms);
        left = unacknowledged_bytes(client, 0, payload.size());
    }
    std::printf("unacknowledged bytes after the peer read all: %s\n",
                left ? std::to_string(*left).c_str()
                     : ("cannot tell on this system: " + left.error()).c_str());
    EXPECT_TRUE(!left || *left == 0) << *left;
    EXPECT_EQ(connection_error(client), std::nullopt);

    auto readable = wait_readable(client, 100ms);
    ASSERT_TRUE(readable) << readable.error();
    EXPECT_FALSE(*readable);

    // The served side resets its end: the client sees an error, or an end with nothing more.
    reset_on_close(served);
    served.close();
    readable = wait_readable(client, 5s);
    ASSERT_TRUE(readable) << readable.error();
    EXPECT_TRUE(*readable);
    auto count = receive_some(client, buffer);
    EXPECT_TRUE(!count || *count == 0);
    if (!count) {
        EXPECT_NE(count.error().find("10054"), std::string::npos) << count.error();
    }
}

// Winsock tells a reset only to a call that fails (and Wine's receive reads it as an orderly end):
// the connection's error looks for it without taking a byte the peer sent before it.
TEST(Sockets, PeerResetIsTheConnectionErrorAndABytePeerSentIsNone) {
    auto pair = test::connect_over_loopback(8);
    ASSERT_TRUE(pair) << pair.error();
    const Socket& client = pair->client;
    Socket& served = pair->server;
    ASSERT_TRUE(send_all(served, std::string_view("\x12")));
    auto readable = wait_readable(client, 5s);
    ASSERT_TRUE(readable && *readable);
    EXPECT_EQ(connection_error(client), std::nullopt) << "a byte to read is no error";
    std::array<char, 4> buffer;
    auto count = receive_some(client, buffer);
    ASSERT_TRUE(count && *count == 1) << "the peek took the byte";

    reset_on_close(served);
    served.close();
    std::optional<std::string> error;
    for (int i = 0; i < 500 && !error; ++i) {
        std::this_thread::sleep_for(10ms);
        error = connection_error(client);
    }
    ASSERT_TRUE(error.has_value()) << "the reset never showed";
    EXPECT_NE(error->find("(os error 10054)"), std::string::npos) << *error;
}

TEST(Sockets, SecondListenerOnAPortReportsAddressInUse) {
    auto first = listen_on_loopback(0, 8);
    ASSERT_TRUE(first) << first.error().text();
    auto second = listen_on_loopback(local_port(*first), 8);
    ASSERT_FALSE(second);
    EXPECT_TRUE(address_in_use(second.error()));
    EXPECT_EQ(second.error(), (OsError{"bind", WSAEADDRINUSE}));
    EXPECT_TRUE(second.error().text().ends_with("(os error 10048)")) << second.error().text();
}

TEST(Sockets, ConnectingToAClosedPortFails) {
    std::uint16_t port = 0;
    {
        auto listener = listen_on_loopback(0, 1);
        ASSERT_TRUE(listener);
        port = local_port(*listener);
    }
    auto client = connect_to_loopback(port);
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().ends_with("(os error 10061)")) << client.error();
}

TEST(Sockets, ReceiveTimeoutEndsAWaitWithAnError) {
    auto pair = test::connect_over_loopback(1);
    ASSERT_TRUE(pair) << pair.error();
    const Socket& served = pair->server;
    ASSERT_TRUE(set_io_timeouts(served, 200ms, 200ms));
    std::array<char, 16> buffer;
    auto count = receive_some(served, buffer);
    ASSERT_FALSE(count) << "the client sent nothing";
    EXPECT_TRUE(count.error().ends_with("(os error 10060)")) << count.error();
}

TEST(Sockets, ListenerIsNotInheritedByChildProcesses) {
    auto listener = listen_on_loopback(0, 1);
    ASSERT_TRUE(listener);
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(listener->native()), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
}

TEST(Sockets, MovedSocketClosesOnce) {
    auto listener = listen_on_loopback(0, 1);
    ASSERT_TRUE(listener);
    const std::uint16_t port = local_port(*listener);
    Socket moved = std::move(*listener);
    EXPECT_FALSE(listener->valid());
    EXPECT_EQ(local_port(moved), port);
    moved = Socket();
    EXPECT_FALSE(connect_to_loopback(port)) << "the assignment closed the listener";
}

// ---------------------------------------------------------------------------------------------
// The stop channel: one agent per port and session

TEST(StopChannel, ASecondHolderOfThePortIsRefusedAndTheFirstStillTakesStops) {
    // A port no agent of this test prefix uses; the channel lasts as long as this process.
    constexpr std::uint16_t port = 1;
    auto first_stops = std::make_shared<std::atomic<int>>(0);
    auto second_stops = std::make_shared<std::atomic<int>>(0);
    const auto first =
        open_stop_channel(port, [first_stops](const std::string&, auto) { ++*first_stops; });
    ASSERT_TRUE(first) << first.error();
    const auto second =
        open_stop_channel(port, [second_stops](const std::string&, auto) { ++*second_stops; });
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(),
              "another agent of this user already holds the stop channel of port 1");

    // The holder is this process, which does not end: the request is taken, the wait gives up.
    const auto outcome = ask_agent_to_stop(port, 500ms);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, StopOutcome::still_running);
    for (int i = 0; i < 200 && *first_stops == 0; ++i)
        sleep_milliseconds(10);
    EXPECT_EQ(*first_stops, 1);
    EXPECT_EQ(*second_stops, 0);
}

// ---------------------------------------------------------------------------------------------
// Threads

TEST(Threads, RunsWorkWithTheRequestedStackReservation) {
    // Shared, so that a thread finishing after a failed wait touches nothing freed.
    auto reserved = std::make_shared<std::atomic<std::size_t>>(0);
    // A large reservation costs address space only; a committed 256 MiB stack would not.
    auto started = start_detached_thread(
        [reserved] {
            // The stack is one reservation: add up the regions that share its allocation base.
            MEMORY_BASIC_INFORMATION region{};
            VirtualQuery(&region, &region, sizeof region);
            const void* base = region.AllocationBase;
            std::size_t total = 0;
            const char* next = static_cast<const char*>(base);
            while (VirtualQuery(next, &region, sizeof region) == sizeof region &&
                   region.AllocationBase == base) {
                total += region.RegionSize;
                next += region.RegionSize;
            }
            *reserved = total;
        },
        256u << 20);
    ASSERT_TRUE(started) << started.error();
    for (int i = 0; i < 1000 && *reserved == 0; ++i)
        sleep_milliseconds(10);
    EXPECT_GE(*reserved, std::size_t{256} << 20);
    EXPECT_LT(*reserved, std::size_t{512} << 20);
}

// ---------------------------------------------------------------------------------------------
// Printers (the spooler; under Wine, the CUPS queues)

TEST(PrinterEnumeration, ListsTheTestQueueSortedAndUnique) {
    const char* queue = std::getenv("TAVREL_TEST_PRINTER");
    if (queue == nullptr || *queue == '\0') {
        GTEST_SKIP() << "TAVREL_TEST_PRINTER names no spooler printer here";
    }
    auto printers = enumerate_printers();
    ASSERT_TRUE(printers) << printers.error();
    EXPECT_NE(std::find(printers->begin(), printers->end(), queue), printers->end());
    EXPECT_TRUE(std::is_sorted(printers->begin(), printers->end()));
    EXPECT_EQ(std::adjacent_find(printers->begin(), printers->end()), printers->end());
}

// ---------------------------------------------------------------------------------------------
// Network printer transport (Winsock)

// Takes one connection on a loopback port and keeps its bytes until the sender closes.
class OneJobSink {
  public:
    OneJobSink() {
        auto listener = listen_on_loopback(0, 4);
        if (!listener) {
            ADD_FAILURE() << listener.error().text();
            return;
        }
        listener_ = std::move(*listener);
        port_ = local_port(listener_);
        reader_ = std::thread([this] {
            auto connection = accept_connection(listener_);
            if (!connection) {
                return;
            }
            std::array<char, 65536> buffer;
            for (;;) {
                auto count = receive_some(*connection, buffer);
                if (!count || *count == 0) {
                    return;
                }
                bytes_.append(buffer.data(), *count);
            }
        });
    }
    ~OneJobSink() {
        if (reader_.joinable()) {
            (void)connect_to_loopback(port_);  // wakes a reader that nobody connected to
            reader_.join();
        }
    }
    std::uint16_t port() const { return port_; }
    std::string job() {
        reader_.join();
        return bytes_;
    }

  private:
    Socket listener_;
    std::uint16_t port_ = 0;
    std::string bytes_;
    std::thread reader_;
};

std::vector<std::uint8_t> pattern_bytes(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i < 256 ? i : (i * 7 + i / 251) % 256);
    }
    return bytes;
}

TEST(NetworkTransport, EveryByteValueAndSeveralMebibytesArriveExactly) {
    for (const std::size_t size : {std::size_t{256}, std::size_t{3 * 1024 * 1024 + 5}}) {
        OneJobSink sink;
        const auto data = pattern_bytes(size);
        const auto sent = tavrel::send_raw_tcp("127.0.0.1", sink.port(), data);
        ASSERT_TRUE(sent) << sent.error().message;
        const std::string job = sink.job();
        EXPECT_EQ(job.size(), size);
        EXPECT_TRUE(job == std::string(data.begin(), data.end())) << size;
    }
}

TEST(NetworkTransport, RefusedConnectionShowsTheWinsockCode) {
    std::uint16_t port = 0;
    {
        auto listener = listen_on_loopback(0, 1);
        ASSERT_TRUE(listener);
        port = local_port(*listener);
    }
    const auto sent = tavrel::send_raw_tcp("127.0.0.1", port, pattern_bytes(16));
    ASSERT_FALSE(sent);
    const std::string prefix = "Could not connect to 127.0.0.1:" + std::to_string(port) + ": ";
    EXPECT_TRUE(sent.error().message.starts_with(prefix)) << sent.error().message;
    EXPECT_TRUE(sent.error().message.ends_with(" (os error 10061)")) << sent.error().message;
}

TEST(NetworkTransport, UnresolvableNameShowsTheDefaultPort) {
    const auto sent = tavrel::send_raw_tcp("printer.invalid", 0, pattern_bytes(16));
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().message.starts_with("Could not resolve printer.invalid:9100: "))
        << sent.error().message;
    EXPECT_NE(sent.error().message.find("(os error "), std::string::npos) << sent.error().message;
}

TEST(NetworkTransport, HostThatNeverAcceptsTimesOutAfterSixSeconds) {
    // A listener with backlog 0 that never accepts: once its queue is full, the system drops
    // further connection requests and a connect waits.
    auto listener = listen_on_loopback(0, 0);
    ASSERT_TRUE(listener) << listener.error().text();
    const std::uint16_t port = local_port(*listener);
    const auto address = resolve_first_address("127.0.0.1", port);
    ASSERT_TRUE(address && address->has_value());
    std::vector<Socket> queued;
    bool full = false;
    for (int i = 0; i < 8 && !full; ++i) {
        auto connection = connect_within(**address, 300ms);
        if (connection) {
            queued.push_back(std::move(*connection));
        } else {
            ASSERT_EQ(connection.error(), CONNECT_TIMED_OUT);
            full = true;
        }
    }
    if (!full) {
        GTEST_SKIP() << "the accept queue never filled; connects were not held back";
    }
    const auto start = std::chrono::steady_clock::now();
    const auto sent = tavrel::send_raw_tcp("127.0.0.1", port, pattern_bytes(16));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message,
              "Could not connect to 127.0.0.1:" + std::to_string(port) + ": connection timed out");
    EXPECT_GE(elapsed, 5900ms);
    EXPECT_LT(elapsed, 30s);
}

TEST(NetworkTransport, PrinterThatStopsReadingFailsTheSend) {
    auto listener = listen_on_loopback(0, 4);
    ASSERT_TRUE(listener) << listener.error().text();
    // Accepted connections inherit this small buffer, so the sender runs out of room soon.
    const int small = 4096;
    ASSERT_EQ(setsockopt(static_cast<SOCKET>(listener->native()), SOL_SOCKET, SO_RCVBUF,
                         reinterpret_cast<const char*>(&small), sizeof small),
              0);
    const std::uint16_t port = local_port(*listener);
    Socket held;
    std::thread acceptor([&] {
        if (auto connection = accept_connection(*listener)) {
            held = std::move(*connection);  // never read
        }
    });
    const auto start = std::chrono::steady_clock::now();
    const auto sent = tavrel::send_raw_tcp("127.0.0.1", port, pattern_bytes(48 * 1024 * 1024));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Wakes the acceptor if the transport never connected; otherwise it just waits in the queue.
    const auto wake = connect_to_loopback(port);
    acceptor.join();
    ASSERT_FALSE(sent);
    const std::string prefix = "Failed to send print data to 127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(sent.error().message.starts_with(prefix + ": ")) << sent.error().message;
    // Some bytes reached the stopped printer's small window, or the system cannot tell: either
    // way part of the receipt may have printed.
    EXPECT_TRUE(
        sent.error().message.ends_with(" (os error 10060). Part of the receipt may have printed."))
        << sent.error().message;
    EXPECT_GE(elapsed, 5900ms);
    EXPECT_LT(elapsed, 60s);
}

// Printers that give up on a job once their stack holds it: one reads it all and resets, one never
// reads and closes as soon as it came (the close resets, the job unread; at once, so that a busy
// machine cannot push it past the transport's wait). Either way the job may have printed, and is
// never reported printed.
TEST(NetworkTransport, PrinterThatResetsOnceItHoldsTheJobMayHavePrinted) {
    const auto data = pattern_bytes(2048);
    for (const bool reads : {true, false}) {
        const std::string printer_does = reads ? "reads, then resets" : "closes unread";
        auto listener = listen_on_loopback(0, 4);
        ASSERT_TRUE(listener) << listener.error().text();
        const std::uint16_t port = local_port(*listener);
        std::string received;
        std::thread printer([&] {
            auto connection = accept_connection(*listener);
            if (!connection) {
                return;
            }
            if (!reads) {
                (void)wait_readable(*connection, 10s);
                return;
            }
            std::array<char, 4096> buffer;
            while (received.size() < data.size()) {
                auto count = receive_some(*connection, buffer);
                if (!count || *count == 0) {
                    return;
                }
                received.append(buffer.data(), *count);
            }
            reset_on_close(*connection);
        });
        const auto sent = tavrel::send_raw_tcp("127.0.0.1", port, data);
        printer.join();
        ASSERT_FALSE(sent) << printer_does << ": reported printed";
        const std::string prefix = "Failed to send print data to 127.0.0.1:" + std::to_string(port);
        EXPECT_TRUE(sent.error().message.starts_with(prefix + ": ")) << sent.error().message;
        EXPECT_TRUE(sent.error().message.ends_with(". Part of the receipt may have printed."))
            << sent.error().message;
        EXPECT_TRUE(sent.error().maybe_printed) << printer_does;
        EXPECT_EQ(received.size(), reads ? data.size() : 0u) << printer_does;
    }
}

// ---------------------------------------------------------------------------------------------
// Spooler transport (Wine's spooler hands RAW documents to CUPS)

TEST(SpoolerTransport, UnknownPrinterFailsAtOpenNamingItAsSent) {
    const std::string name = " No Such Printer \xe2\x82\xac";
    const auto printed = tavrel::send_raw_spooler(name, pattern_bytes(16));
    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error(), "OpenPrinter failed (Windows error 1801). Is \"" + name +
                                   "\" installed for this Windows user?");
}

// tests/wine/with_print_sink.sh creates the queue before Wine starts and runs the native sink.
TEST(SpoolerTransport, RawDocumentReachesThePrinterUnchanged) {
    const auto queue = environment_variable("TAVREL_WINE_SINK_QUEUE");
    const auto folder = environment_variable("TAVREL_WINE_SINK_DIR");
    if (!queue || !folder) {
        GTEST_SKIP() << "no CUPS queue with a sink behind it (see tests/wine/with_print_sink.sh)";
    }
    const auto data = pattern_bytes(64 * 1024);
    const auto printed = tavrel::send_raw_spooler(*queue, data);
    ASSERT_TRUE(printed) << printed.error();

    // The sink writes each job under a temporary name and renames it when complete.
    std::string job_file = "Z:" + *folder + "/job-000001.bin";
    std::replace(job_file.begin(), job_file.end(), '/', '\\');
    for (int i = 0; i < 600 && !file_exists(job_file); ++i) {
        sleep_milliseconds(100);
    }
    ASSERT_TRUE(file_exists(job_file)) << "CUPS delivered nothing to the sink within 60 s";
    const std::string job = read_whole_file(job_file);
    EXPECT_EQ(job.size(), data.size());
    EXPECT_TRUE(job == std::string(data.begin(), data.end()));
}

// A write that fails part-way: the spooler takes the first half, then the write fails as a full
// disk would. The job is cancelled rather than ended, and the answer says so.
BOOL WINAPI write_half_then_fail(HANDLE printer, LPVOID bytes, DWORD size, LPDWORD written) {
    DWORD half = 0;
    WritePrinter(printer, bytes, size / 2, &half);
    *written = half;
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
}

// Takes a quarter and says so, without an error.
BOOL WINAPI write_a_quarter(HANDLE printer, LPVOID bytes, DWORD size, LPDWORD written) {
    return WritePrinter(printer, bytes, size / 4, written);
}

TEST(SpoolerTransport, AWriteThatFailsPartWayCancelsTheJobAndSaysSo) {
    const auto queue = environment_variable("TAVREL_WINE_SINK_QUEUE");
    if (!queue) {
        GTEST_SKIP() << "no CUPS queue with a sink behind it (see tests/wine/with_print_sink.sh)";
    }
    struct Restore {
        ~Restore() { tavrel::write_spooler_data_with(nullptr); }
    } restore;
    // Wine cannot show whether the cancelled part would print on Windows; the message path can.
    const std::string cancelled =
        " The part already written was cancelled in the spooler, so no half receipt prints later.";
    tavrel::write_spooler_data_with(write_half_then_fail);
    const auto failed = tavrel::send_raw_spooler(*queue, pattern_bytes(4096));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "WritePrinter failed for \"" + *queue + "\" (Windows error 112)." + cancelled);

    tavrel::write_spooler_data_with(write_a_quarter);
    const auto short_write = tavrel::send_raw_spooler(*queue, pattern_bytes(4096));
    ASSERT_FALSE(short_write);
    EXPECT_EQ(short_write.error(),
              "Only 1024 of 4096 bytes were accepted by the spooler." + cancelled);
}

// The agent's session comes from the system; a connection this process opened to itself is
// found in the owner-PID TCP table as this process's, in this session. Wine may not know the owner
// (then the lookup fails and the agent serves): it must never name another session.
TEST(ConnectionOwner, OwnConnectionIsOwnSessionOrUnknown) {
    const auto own = tavrel::platform::own_session();
    ASSERT_TRUE(own) << own.error();
    DWORD expected_session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &expected_session));
    EXPECT_EQ(own->key, expected_session);
    EXPECT_TRUE(own->label_is_number);
    EXPECT_EQ(own->label, std::to_string(expected_session));

    auto pair = test::connect_over_loopback();
    ASSERT_TRUE(pair) << pair.error();
    // With one user session the shortcut names this session at once; the TCP table itself names
    // this session or cannot tell.
    const auto owner = tavrel::platform::connection_owner(pair->server);
    ASSERT_TRUE(owner) << owner.error().message;
    EXPECT_EQ(*owner, own->key);
    const auto from_table = tavrel::platform::connection_owner_from_tcp_table(pair->server);
    if (from_table) {
        EXPECT_EQ(*from_table, own->key);
    } else {
        // An open connection is never taken for a closed one.
        EXPECT_EQ(from_table.error().reason, OwnerUnknown::cannot_ask);
        std::cout << "owner unknown in this system's TCP table: " << from_table.error().message
                  << "\n";
    }
    // The process list names this process's session too, and no session for a process that is
    // not running (process ids are multiples of four: 3 is never one).
    const auto listed = tavrel::platform::session_from_process_list(GetCurrentProcessId());
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(*listed, expected_session);
    EXPECT_FALSE(tavrel::platform::session_from_process_list(3));

    // The listening socket has no peer: an error, never a session.
    EXPECT_FALSE(tavrel::platform::connection_owner_from_tcp_table(pair->listener));
}

// A client that closed its end at once after sending (an abortive close: a reset on Windows; Wine
// closes in order instead) is gone: never served as if its session were unknown.
TEST(ConnectionOwner, AClientThatClosedItsEndAtOnceIsGone) {
    auto pair = test::connect_over_loopback();
    ASSERT_TRUE(pair) << pair.error();
    const auto client = static_cast<SOCKET>(pair->client.native());
    const char request_bytes[] = "POST /print HTTP/1.1\r\n";
    ASSERT_EQ(send(client, request_bytes, sizeof request_bytes - 1, 0),
              static_cast<int>(sizeof request_bytes - 1));
    const linger abortive{1, 0};
    ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
                         sizeof abortive),
              0);
    pair->client.close();
    // The request arrived before the close: reading it and then the end (a reset's error or the
    // end of the stream) shows the close has reached the agent's end.
    const auto server = static_cast<SOCKET>(pair->server.native());
    std::array<char, 64> buffer{};
    int got = 1;
    for (int i = 0; i < 4 && got > 0; ++i)
        got = recv(server, buffer.data(), static_cast<int>(buffer.size()), 0);
    ASSERT_LE(got, 0) << "the client's close did not arrive";
    const auto owner = connection_owner_from_tcp_table(pair->server);
    ASSERT_FALSE(owner) << "named " << *owner;
    EXPECT_EQ(owner.error().reason, OwnerUnknown::client_gone) << owner.error().message;
}

// ---------------------------------------------------------------------------------------------
// A start apart from the starter: a deployment tool that reads the installer's output through a
// pipe sees the output end when the installer ends, while the program it started runs on.

constexpr const char* RUNS_ON_FOLDER = "TAVREL_TEST_RUNS_ON_FOLDER";

// Not a test of its own: the program that the test below starts (this test program, run with
// RUNS_ON_FOLDER set), standing in for an agent that runs on. It says it has started, and runs
// until it is told to end.
TEST(StartDetached, StandInForAProgramThatRunsOn) {
    const char* folder = std::getenv(RUNS_ON_FOLDER);
    if (folder == nullptr)
        GTEST_SKIP() << "only started by TheStartedProgramHoldsNoneOfTheStartersHandles";
    const std::string base = folder;
    (void)write_file(base + "\\started", "");
    for (int i = 0; i < 600 && !file_exists(base + "\\release"); ++i)
        std::this_thread::sleep_for(50ms);
    (void)write_file(base + "\\done", "");
}

TEST(StartDetached, TheStartedProgramHoldsNoneOfTheStartersHandles) {
    test::TempDir dir;
    const auto self = executable_path();
    ASSERT_TRUE(self);

    // The starter's standard output and error are the writing end of a pipe it inherited, as a
    // deployment tool hands them to an installer.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
    ASSERT_TRUE(SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0));
    const HANDLE own_output = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE own_error = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, write_end);
    SetStdHandle(STD_ERROR_HANDLE, write_end);
    SetEnvironmentVariableW(L"TAVREL_TEST_RUNS_ON_FOLDER", utf8_to_wide(dir.path()).c_str());
    const auto start =
        start_detached(*self, {"--gtest_filter=StartDetached.StandInForAProgramThatRunsOn"});
    SetEnvironmentVariableW(L"TAVREL_TEST_RUNS_ON_FOLDER", nullptr);
    SetStdHandle(STD_OUTPUT_HANDLE, own_output);
    SetStdHandle(STD_ERROR_HANDLE, own_error);
    CloseHandle(write_end);
    ASSERT_TRUE(start) << start.error();
    EXPECT_FALSE(start->inside_starters_job);

    bool running = false;
    for (int i = 0; i < 600 && !running; ++i) {
        running = file_exists(dir.file("started"));
        if (!running)
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(running) << "the program did not start";
    // Every writer gone: the pipe reports its end, though the program runs until it is released.
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
        DWORD available = 0;
        ended = !PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) &&
                GetLastError() == ERROR_BROKEN_PIPE;
        if (!ended)
            std::this_thread::sleep_for(50ms);
    }
    const bool ran_on = !file_exists(dir.file("done"));
    CloseHandle(read_end);
    (void)write_file(dir.file("release"), "");
    for (int i = 0; i < 600 && !file_exists(dir.file("done")); ++i)
        std::this_thread::sleep_for(50ms);  // nothing left running in the folder at the end
    EXPECT_TRUE(ended) << "the started program holds the starter's output";
    EXPECT_TRUE(ran_on) << "the program ended early: the check proves nothing";
}

}  // namespace
}  // namespace tavrel::platform
