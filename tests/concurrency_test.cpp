// Work that overlaps: two processes sending one mail file, and two clients of the database device
// on two threads. (Base64 under many threads is in base64_test.cpp.)
#include "activitylog/driver_client.h"
#include "diag/trace.h"
#include "support/real_server.h"
#include "support/scratch_root.h"
#include "support/scripted_server.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// A bound for every test here, above those of the real server (30 s to start, 20 s for a mail)
// and of the programs a test starts (60 s, after which they are killed), so that those report
// first and no program outlives the test: a hang fails that test by name, not at ctest's.
const testing_support::EveryTestWithin kBound{std::chrono::seconds(90)};

const std::string SMTPMAIL = std::string(SMTPMAIL_BINARY_DIR) + "/tools/smtpmail";

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Two processes are handed the same stored mail at once. Whichever opens it first holds it for
// its whole send; the server keeps that one waiting for its greeting until the other process has
// been refused and has ended, so the two sends overlap whatever the scheduling. The refused one
// names the file in the "does not exist" line and leaves it alone; the mail reaches the server
// once, and the file is gone after it was sent.
TEST(TwoProcesses, SendingOneMailFileSendItOnce) {
    ScratchRoot root;
    const auto greetingGate = std::make_shared<Gate>();
    Happy dialogue;
    dialogue.greeting = Reply("220 scripted.test ESMTP\r\n").until(greetingGate);
    ScriptedServer server(HappyDialogue(dialogue));
    ASSERT_FALSE(server.address().empty());
    root.write("\\smtp.ini", "[SMTP]\nCLIENT_NAME=twins\nMAILSERVER_IP_ADDRESS=" +
                                 server.address() + "\nTIMEOUT=60\n");
    const ProgramResult written =
        RunProgram({SMTPMAIL, "write", "\\same.mail", "--settings", "\\smtp.ini", "--from",
                    "a@b.test", "--to", "c@d.test", "--subject", "Once", "--body", "Only once."});
    ASSERT_EQ(written.exitCode, 0) << written.out << written.err;

    ProgramResult results[2];
    std::atomic<int> ended{0};
    std::vector<std::thread> senders;
    for (ProgramResult& result : results)
        senders.emplace_back([&] {
            result = RunProgram({SMTPMAIL, "send-file", "\\same.mail"}, "", 60000ms);
            ++ended;
        });
    // The holder cannot end before the gate opens, so the first process to end is the refused
    // one. Bounded: the child's own bound is 60 s.
    for (int i = 0; i < 7000 && ended == 0; ++i)
        std::this_thread::sleep_for(10ms);
    // The holder may still be on its way to the server when the refused one ends (it opened the
    // file first, but connects after its settings load): wait for its connection, bounded, before
    // the gate opens, so that the two sends are shown to overlap whatever the scheduling.
    for (int i = 0; i < 3000 && server.connectionCount() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    const size_t connectionsWhileHeld = server.connectionCount();
    greetingGate->open();
    for (std::thread& t : senders)
        t.join();

    EXPECT_EQ(connectionsWhileHeld, 1u);
    const bool firstRefused = results[0].exitCode != 0;
    const ProgramResult& refused = results[firstRefused ? 0 : 1];
    const ProgramResult& sender = results[firstRefused ? 1 : 0];
    EXPECT_EQ(sender.exitCode, 0) << sender.out << sender.err;
    EXPECT_EQ(sender.out, "\\same.mail: sent\n");
    EXPECT_EQ(refused.exitCode, 75) << refused.out << refused.err;
    EXPECT_EQ(refused.out,
              "\\same.mail: not sent (the mail file cannot be opened); kept for another attempt\n");
    EXPECT_TRUE(Has(refused.err, "SendMail() file '\\same.mail' does not exist\n")) << refused.err;

    EXPECT_EQ(server.connectionCount(), 1u);
    const ServerConnection got = server.connection(0);
    ASSERT_EQ(got.mails.size(), 1u);
    EXPECT_TRUE(Has(got.mails[0], "Subject: Once\r\n"));
    EXPECT_FALSE(root.exists("\\same.mail"));
    server.stop();
}

int CountRows(SqlDriverClient& client, const std::string& where) {
    const std::string request = "SELECT count(*) FROM v5Log WHERE " + where + ";";
    if (!client.SendRequest(0, 0, request.c_str()))
        return -1;
    int rows = -1;
    if (client.ReadResponse() && !client.LastResponse)
        rows = std::atoi(client.ResponseText);
    client.WaitForLastResponse();
    return rows;
}

// Two clients of "SQL0:" on two threads, as two log entries at once would have: each inserts its
// rows and reads its own rows back, many times over. Every response carries the parameters of
// the request it answers (the driver echoes them), so a response that went to the wrong client
// or a request answered with another's rows shows at once; at the end every row is there.
TEST(TwoDatabaseClients, OnTwoThreadsEachGetTheirOwnResponses) {
    ZoneMask() = ZONE_ERROR;
    ScratchRoot root;
    std::filesystem::create_directories(root.host("\\PermStore"));
    constexpr int kRounds = 150;

    struct Tally {
        int foreign = 0;   // responses with another request's parameters
        int wrongRows = 0; // a read back that did not list exactly this client's rows so far
        int failed = 0;    // a request that could not be written or got no last response
        bool connected = false;
    } tally[2];
    std::atomic<int> ready{0};
    auto run = [&](uint32_t who) {
        SqlDriverClient client;
        Tally& t = tally[who];
        t.connected = client.IsConnected();
        ++ready;
        while (ready < 2)
            std::this_thread::yield();
        const std::string name = "thread-" + std::to_string(who);
        // The response echoes the request's parameters, little-endian as the device writes them.
        auto field = [&](size_t offset) {
            const auto* p = reinterpret_cast<const unsigned char*>(client.ResponseBuffer) + offset;
            return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                   uint32_t(p[3]) << 24;
        };
        auto header = [&](uint32_t param1, uint32_t param2) {
            return field(offsetof(DriverRecord, Param1)) == param1 &&
                   field(offsetof(DriverRecord, Param2)) == param2;
        };
        for (uint32_t round = 1; round <= kRounds; ++round) {
            const std::string insert = "INSERT INTO v5Log VALUES ('t', '" + name + "', 'row " +
                                       std::to_string(round) + "');";
            if (!client.SendRequest(who, round, insert.c_str())) {
                ++t.failed;
                continue;
            }
            client.WaitForLastResponse();
            if (!client.LastResponse || std::strcmp(client.ResponseText, "OK") != 0)
                ++t.failed;
            if (!header(who, round))
                ++t.foreign;

            // Read back: one response per row of this client, in order, then "OK".
            const std::string select =
                "SELECT TEXT FROM v5Log WHERE CLIENT = '" + name + "' ORDER BY rowid;";
            const uint32_t tag = 0x10000 + round;
            if (!client.SendRequest(who, tag, select.c_str())) {
                ++t.failed;
                continue;
            }
            uint32_t rows = 0;
            bool inOrder = true;
            while (client.ReadResponse()) {
                if (!header(who, tag))
                    ++t.foreign;
                if (client.LastResponse)
                    break;
                ++rows;
                inOrder = inOrder && client.ResponseText == "row " + std::to_string(rows);
            }
            client.RequestPending = false;
            platform::LeaveCriticalSection(&client.Lock);
            if (!client.LastResponse)
                ++t.failed;
            if (rows != round || !inOrder)
                ++t.wrongRows;
        }
    };
    std::thread a(run, 0);
    std::thread b(run, 1);
    a.join();
    b.join();

    for (const Tally& t : tally) {
        EXPECT_TRUE(t.connected);
        EXPECT_EQ(t.foreign, 0);
        EXPECT_EQ(t.wrongRows, 0);
        EXPECT_EQ(t.failed, 0);
    }
    SqlDriverClient check;
    ASSERT_TRUE(check.IsConnected());
    EXPECT_EQ(CountRows(check, "CLIENT = 'thread-0'"), kRounds);
    EXPECT_EQ(CountRows(check, "CLIENT = 'thread-1'"), kRounds);
}

} // namespace
