// The activity-log entry: the row it leaves in the database file (read back with SQLite), the
// statement it forms when quotes have to be doubled, and the log switch.
#include "activitylog/log_entry.h"
#include "diag/trace.h"
#include "platform/device.h"
#include "settings/mail_settings.h"
#include "support/mail_fixture.h"
#include "support/scratch_root.h"
#include "support/scripted_driver.h"
#include "support/trace_capture.h"
#include <smtpmail/mail_content.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

using testing_support::ScratchRoot;
using testing_support::ScriptedDriver;
using testing_support::TestMail;
using testing_support::TraceCapture;

namespace {

struct Row {
    std::string time, client, text;
};

// Runs `sql` on a database and collects its rows of three columns.
std::vector<Row> Query(sqlite3* db, const std::string& sql) {
    std::vector<Row> rows;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    auto column = [&](int i) {
        const unsigned char* v = sqlite3_column_text(stmt, i);
        return v != nullptr ? std::string(reinterpret_cast<const char*>(v)) : std::string("NULL");
    };
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW)
        rows.push_back({column(0), column(1), column(2)});
    sqlite3_finalize(stmt);
    return rows;
}

std::vector<Row> ReadLog(const std::string& file) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::vector<Row> rows = Query(db, "SELECT TIME, CLIENT, TEXT FROM v5Log ORDER BY rowid;");
    sqlite3_close(db);
    return rows;
}

MAIL_CONTENT Mail(const char* sender, const char* recipient, const char* subject) {
    return TestMail({.sender = sender,
                     .recipient = recipient,
                     .subject = subject,
                     .body = "body",
                     .status = 0});
}

class EntryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ZoneMask() = ZONE_ERROR;
        MailSettings.LOG = true;
        std::filesystem::create_directories(root.host("\\PermStore"));
    }
    std::string Database() const { return root.host("\\PermStore\\DbEngine.db"); }
    ScratchRoot root;
};

TEST_F(EntryTest, MailSentLeavesOneRowWithUtcTimeClientAndText) {
    // A zone 5:45 east of UTC, so that a local time in the row could not pass for UTC.
    setenv("TZ", "XYZ-5:45", 1);
    const std::time_t before = std::time(nullptr);
    EXPECT_TRUE(SMTP_Log2v5Log(Mail("S", "x;y", "Test")));

    const std::vector<Row> rows = ReadLog(Database());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].client, "SMTP");
    EXPECT_EQ(rows[0].text, "Mail sent from S to x;y: Test");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(rows[0].time, m,
                                 std::regex(R"((\d{4})\.(\d\d)\.(\d\d)\.(\d\d)\.(\d\d)\.(\d\d))")))
        << rows[0].time;
    std::tm utc{};
    utc.tm_year = std::stoi(m[1]) - 1900;
    utc.tm_mon = std::stoi(m[2]) - 1;
    utc.tm_mday = std::stoi(m[3]);
    utc.tm_hour = std::stoi(m[4]);
    utc.tm_min = std::stoi(m[5]);
    utc.tm_sec = std::stoi(m[6]);
    // Read as UTC: a local time would be off by the zone's offset in most places.
    const std::time_t logged = timegm(&utc);
    EXPECT_LE(std::abs(std::difftime(logged, before)), 60.0) << rows[0].time;
}

TEST_F(EntryTest, TextIsStoredAsGivenOrCutToItsLimit) {
    const std::string quotes(300, '\'');
    const std::string mixed = "it's " + std::string(150, 'q') + "'a'b''c" + std::string(80, '\'');
    struct Case {
        const char* what;
        std::string subject;
        bool whole; // the text fits with its quotes doubled
    } cases[] = {
        {.what = "single quotes", .subject = "It's a 'quoted' subject ''", .whole = true},
        {.what = "300 characters", .subject = std::string(300, 's'), .whole = true},
        {.what = "only quotes", .subject = quotes, .whole = false},
        {.what = "quotes near the cut", .subject = mixed, .whole = false},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(SMTP_Log2v5Log(Mail("S", "x;y", c.subject.c_str()))) << c.what;

    const std::vector<Row> rows = ReadLog(Database());
    ASSERT_EQ(rows.size(), std::size(cases));
    for (size_t i = 0; i < rows.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string full = ("Mail sent from S to x;y: " + c.subject).substr(0, LOG_TEXT_MAX);
        const size_t quotesIn = std::count(rows[i].text.begin(), rows[i].text.end(), '\'');
        // Without quotes the text is the first 210 characters; doubled quotes take room of the
        // statement, so the text is cut further, but always to a beginning of what was given.
        EXPECT_EQ(rows[i].text, full.substr(0, rows[i].text.size()));
        EXPECT_LE(59 + 19 + 4 + rows[i].text.size() + quotesIn, STATEMENT_MAX);
        if (c.whole) {
            EXPECT_EQ(rows[i].text, full);
        }
    }
    EXPECT_EQ(rows[1].text.size(), LOG_TEXT_MAX);
    // 299 - 82 leaves 217 characters for the text: 25 of the head, 96 quotes doubled.
    EXPECT_EQ(rows[2].text, "Mail sent from S to x;y: " + std::string(96, '\''));
}

// The statement itself, as the driver receives it, for quotes at either side of the limit: it
// is complete, at most 299 characters, and stores a beginning of the text with whole quotes.
TEST(LogStatementTest, DoubledQuotesNeverSplitAndStatementStaysWhole) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE v5Log (TIME TEXT, CLIENT TEXT, TEXT TEXT);", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    for (size_t pad = 0; pad < 4; ++pad) {
        for (const char* client : {"SMTP", "O'Neil"}) {
            SCOPED_TRACE(std::to_string(pad) + " " + client);
            const std::string text = std::string(pad, 'a') + std::string(209, '\'');
            char statement[STATEMENT_MAX + 1];
            ASSERT_TRUE(FormatLogStatement(statement, "2024.12.31.23.59.59", client, text.c_str()));
            const std::string s = statement;
            EXPECT_LE(s.size(), STATEMENT_MAX);
            EXPECT_GE(s.size(), STATEMENT_MAX - 1); // cut at most one character short
            EXPECT_EQ(s.substr(s.size() - 3), "');");
            ASSERT_EQ(sqlite3_exec(db, "DELETE FROM v5Log;", nullptr, nullptr, nullptr), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db, s.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << s;
            const std::vector<Row> rows = Query(db, "SELECT TIME, CLIENT, TEXT FROM v5Log;");
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].time, "2024.12.31.23.59.59");
            EXPECT_EQ(rows[0].client, client);
            EXPECT_EQ(rows[0].text, text.substr(0, rows[0].text.size()));
        }
    }
    // A client name that leaves no room for the statement's own text refuses the row.
    char statement[STATEMENT_MAX + 1];
    EXPECT_FALSE(FormatLogStatement(statement, "t", std::string(200, '\'').c_str(), "x"));
    sqlite3_close(db);
}

TEST_F(EntryTest, ClientWithoutNameWritesDashes) {
    SqlDriverClient client;
    ASSERT_TRUE(client.IsConnected());
    WriteLogRow(client, "no name");

    const std::vector<Row> rows = ReadLog(Database());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].client, "----");
    EXPECT_EQ(rows[0].text, "no name");
}

TEST_F(EntryTest, EntryWaitsForTheLastResponseBeforeItReturns) {
    ASSERT_TRUE(ScriptedDriver::RegisterAsSql0());
    ScriptedDriver::QueueResponse(0x00, "not yet");
    ScriptedDriver::QueueResponse(0x80, "OK");

    EXPECT_TRUE(SMTP_Log2v5Log(Mail("S", "x;y", "Test")));

    EXPECT_EQ(ScriptedDriver::Reads(), 2);
    ASSERT_EQ(ScriptedDriver::Writes().size(), 1u);
    const std::string request = ScriptedDriver::Writes()[0].substr(16);
    EXPECT_TRUE(std::regex_match(
        request, std::regex(R"(INSERT INTO v5Log \(TIME, CLIENT, TEXT\) VALUES \()"
                            R"('\d{4}(\.\d\d){5}', 'SMTP', 'Mail sent from S to x;y: Test'\);)")))
        << request;
}

TEST_F(EntryTest, FailedWriteStillCountsAsHandedOver) {
    ASSERT_TRUE(ScriptedDriver::RegisterAsSql0());
    ScriptedDriver::FailWrites(true);
    TraceCapture trace;

    EXPECT_TRUE(SMTP_Log2v5Log(Mail("S", "x;y", "Test")));

    EXPECT_EQ(ScriptedDriver::Reads(), 0); // no wait for a request never written
    EXPECT_NE(trace.stderrText().find("Client Write"), std::string::npos) << trace.stderrText();
}

TEST_F(EntryTest, SwitchOffTouchesNoDevice) {
    MailSettings.LOG = false;
    const int before = platform::DeviceOpenAttempts();

    EXPECT_TRUE(SMTP_Log2v5Log(Mail("S", "x;y", "Test")));

    EXPECT_EQ(platform::DeviceOpenAttempts(), before);
    EXPECT_FALSE(root.exists("\\PermStore\\DbEngine.db"));
}

TEST_F(EntryTest, DatabaseImpossibleToOpenFailsTheEntry) {
    // A folder where the database file should be: SQLite cannot open it, the driver stays down.
    std::filesystem::create_directories(Database());
    TraceCapture trace;

    EXPECT_FALSE(SMTP_Log2v5Log(Mail("S", "x;y", "Test")));

    EXPECT_NE(trace.stderrText().find("CreateFile(SQL0:)"), std::string::npos)
        << trace.stderrText();
}

} // namespace
