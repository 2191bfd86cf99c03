// The activity log end to end: a mail sent to a real SMTP server with the log switch on leaves
// one row in the database file; a database that cannot be opened, a driver that cannot be loaded,
// or a database that never ends its answer, leaves the mail sent.
#include "platform/dbengine.h"
#include "platform/device.h"
#include "support/mail_fixture.h"
#include "support/real_server.h"
#include "support/scratch_root.h"
#include "support/scripted_driver.h"
#include "support/scripted_server.h"
#include "support/send_probe.h"
#include "support/trace_capture.h"
#include "support/watchdog.h"
#include <smtpmail/mail_content.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

// A bound for every test here, above the real server's own (30 s to start, 20 s for a mail) so
// that those report first: a hang fails that test by name instead of running into ctest's.
const testing_support::EveryTestWithin kBound{std::chrono::seconds(60)};

// Counts the rows of v5Log and gives the last one as "CLIENT|TEXT"; -1 without the table.
int CountRows(const std::string& file, std::string* last) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    sqlite3_stmt* stmt = nullptr;
    int rows = -1;
    if (sqlite3_prepare_v2(db, "SELECT CLIENT, TEXT FROM v5Log;", -1, &stmt, nullptr) ==
        SQLITE_OK) {
        rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            ++rows;
            *last = std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) + "|" +
                    reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

class LoggedMailTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.ready());
        root.write("\\PermStore\\v5Log.ini", "[SMTP]\nLOG=true\n");
        root.write("\\PermStore\\smtp.ini",
                   "[SMTP]\nCLIENT_NAME=device7\nMAILSERVER_IP_ADDRESS=" + server.address() +
                       "\nUSER=user\nPASSWORD=secret\n");
    }

    MAIL_CONTENT Mail() {
        return TestMail({.settings = "\\PermStore\\smtp.ini",
                         .sender = "s@dev.example",
                         .recipient = "x@y.example;z@y.example",
                         .subject = "Pump 3 'stopped'",
                         .body = "The pump stopped at 10:04.",
                         .status = 0});
    }

    std::string Database() const { return root.host("\\PermStore\\DbEngine.db"); }

    ScratchRoot root;
    RealServer server;
};

TEST_F(LoggedMailTest, MailSentLeavesExactlyOneRow) {
    MAIL_CONTENT mail = Mail();

    EXPECT_TRUE(SMTP_SendMail(&mail));

    EXPECT_EQ(mail.Status, MAILSTAT_SENT);
    EXPECT_EQ(server.messages(1).size(), 1u);
    std::string row;
    EXPECT_EQ(CountRows(Database(), &row), 1);
    EXPECT_EQ(row,
              "SMTP|Mail sent from s@dev.example to x@y.example;z@y.example: Pump 3 'stopped'");
}

// A queue drained in one session writes one row for each mail the server took, and none for the
// one it refused.
TEST_F(LoggedMailTest, DrainedQueueLeavesOneRowPerMailTaken) {
    root.write("\\queue\\.keep", "");
    std::vector<std::u16string> names;
    for (const char* to : {"a@y.example", "refuse-rcpt@y.example", "c@y.example"}) {
        const std::string file = "\\queue\\" + std::string(1, to[0]) + ".mf";
        names.emplace_back(file.begin(), file.end());
        ASSERT_TRUE(SMTP_WriteMailFile(reinterpret_cast<unsigned short*>(names.back().data()),
                                       "\\PermStore\\smtp.ini", "s@dev.example", to, "Report",
                                       "Body", nullptr, nullptr, 0));
    }
    std::vector<unsigned short*> pointers;
    for (std::u16string& name : names)
        pointers.push_back(reinterpret_cast<unsigned short*>(name.data()));

    EXPECT_FALSE(SMTP_SendMailFiles(pointers.data(), 3, false, nullptr));

    EXPECT_EQ(server.messages(2).size(), 2u);
    std::string row;
    EXPECT_EQ(CountRows(Database(), &row), 2);
    EXPECT_EQ(row, "SMTP|Mail sent from s@dev.example to c@y.example: Report");
}

TEST_F(LoggedMailTest, DatabaseImpossibleToOpenLeavesTheMailSent) {
    // A folder where the database file belongs: the driver cannot come up.
    std::filesystem::create_directories(Database());
    MAIL_CONTENT mail = Mail();

    EXPECT_TRUE(SMTP_SendMail(&mail));

    EXPECT_EQ(mail.Status, MAILSTAT_SENT);
    EXPECT_EQ(server.messages(1).size(), 1u);
}

// A driver file that cannot be loaded keeps the log down, not the mail: sent, with one line that
// names the file.
TEST_F(LoggedMailTest, DriverFileMissingLeavesTheMailSent) {
    platform::AddDriverLibraryFile(u"DbEngine.dll", "libsmtpmail_no_such_driver.so");
    MAIL_CONTENT mail = Mail();
    TraceCapture trace;

    EXPECT_TRUE(SMTP_SendMail(&mail));

    EXPECT_EQ(mail.Status, MAILSTAT_SENT);
    EXPECT_EQ(server.messages(1).size(), 1u);
    EXPECT_NE(trace.stderrText().find("libsmtpmail_no_such_driver.so not found in "),
              std::string::npos)
        << trace.stderrText();
    EXPECT_FALSE(std::filesystem::exists(Database()));
    platform::AddDriverLibraryFile(u"DbEngine.dll", platform::DBENGINE_LIBRARY_FILE);
}

// The database driver is a shared object of its own, loaded when the log first registers its
// device: a process whose mails are not logged maps no SQLite, one whose mail is logged maps the
// driver and SQLite and has its row written. Each in a process of its own (send_probe), since
// this test program reads the database itself.
TEST_F(LoggedMailTest, OnlyAProcessThatLogsLoadsTheDatabaseDriver) {
    struct Case {
        const char* log; // the log switch's value
        const char* want;
        int wantRows; // -1: no database
    } const cases[] = {
        {"false", "status=19\nsqlite=0\ndriver=0\nopenssl=0\ntls=0\n", -1},
        {"true", "status=19\nsqlite=1\ndriver=1\nopenssl=0\ntls=0\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("LOG=") + c.log);
        root.write("\\PermStore\\v5Log.ini", std::string("[SMTP]\nLOG=") + c.log + "\n");
        EXPECT_EQ(RunSendProbe("\\PermStore\\smtp.ini"), c.want);
        std::string row;
        EXPECT_EQ(CountRows(Database(), &row), c.wantRows);
    }
}

// A database that answers without end (responses never marked last) costs the mail call its 5 s
// bound, an Error line, and nothing else: the mail stays sent. The driver moves the clock on by
// 1 s per read, so the bound comes without the real wait.
TEST_F(LoggedMailTest, DatabaseThatNeverEndsItsAnswerLeavesTheMailSent) {
    ASSERT_TRUE(ScriptedDriver::RegisterAsSql0());
    ScriptedDriver::AnswerWhenIdle(0x7F, "row");
    ScriptedDriver::AdvanceClockOnRead(1000);
    MAIL_CONTENT mail = Mail();
    TraceCapture trace;

    EXPECT_TRUE(SMTP_SendMail(&mail));

    EXPECT_EQ(mail.Status, MAILSTAT_SENT);
    EXPECT_EQ(server.messages(1).size(), 1u);
    EXPECT_EQ(ScriptedDriver::Reads(), 5);
    EXPECT_NE(trace.stderrText().find(
                  "WaitForLastResponse(): Error: No last response from the database after 5 s!\n"),
              std::string::npos)
        << trace.stderrText();
}

// With the log on, against the scripted server: the mail's row follows the server's acceptance of
// the mail, whatever becomes of QUIT; a record whose texts are absent is sent and logged as empty.
TEST(LoggedOutcome, RowForEveryMailTheServerTook) {
    struct Case {
        const char* why;
        Happy dialogue;
        const char* sender;
        const char* recipient;
        const char* subject;
        int32_t wantStatus;
        int wantRows; // written by this mail
        std::string wantRow;
        std::string wantMailFrom;
    } const cases[] = {
        {"sent",
         {},
         "s@x.test",
         "r@x.test",
         "Hi",
         MAILSTAT_SENT,
         1,
         "SMTP|Mail sent from s@x.test to r@x.test: Hi",
         "MAIL FROM:<s@x.test>\r\n"},
        {"18: QUIT unanswered, the mail delivered",
         {.quit = ResetConnection()},
         "s@x.test",
         "r@x.test",
         "Hi",
         MAILSTAT_LOGOFF_FAILED,
         1,
         "SMTP|Mail sent from s@x.test to r@x.test: Hi",
         "MAIL FROM:<s@x.test>\r\n"},
        {"17: refused, no row",
         {.endOfData = Reply("554 5.7.1 no\r\n")},
         "s@x.test",
         "r@x.test",
         "Hi",
         MAILSTAT_MESSAGE_REJECTED,
         0,
         "",
         "MAIL FROM:<s@x.test>\r\n"},
        {"absent texts are empty",
         {.recipients = 0},
         nullptr,
         nullptr,
         nullptr,
         MAILSTAT_SENT,
         1,
         "SMTP|Mail sent from  to : ",
         "MAIL FROM:<>\r\n"},
    };
    // One database for the process: the driver keeps it open once it is up.
    ScratchRoot root;
    root.write("\\PermStore\\v5Log.ini", "[SMTP]\nLOG=true\n");
    const std::string database = root.host("\\PermStore\\DbEngine.db");
    int rows = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ScriptedServer server(HappyDialogue(c.dialogue));
        ASSERT_FALSE(server.address().empty());
        root.write("\\smtp.ini", "[SMTP]\nCLIENT_NAME=device7\nMAILSERVER_IP_ADDRESS=" +
                                     server.address() + "\nTIMEOUT=20\n");
        MAIL_CONTENT mail{};
        mail.SettingsFileName = "\\smtp.ini";
        mail.Sender = c.sender;
        mail.Recipient = c.recipient;
        mail.Subject = c.subject;
        mail.Body = nullptr;
        TraceCapture trace;
        EXPECT_EQ(SMTP_SendMail(&mail), c.wantStatus == MAILSTAT_SENT) << trace.stderrText();
        EXPECT_EQ(mail.Status, c.wantStatus);
        std::string row;
        const int now = std::max(CountRows(database, &row), 0);
        EXPECT_EQ(now - rows, c.wantRows);
        if (c.wantRows != 0) {
            EXPECT_EQ(row, c.wantRow);
        }
        rows = now;
        const ServerConnection got = server.connection(0);
        ASSERT_GE(got.lines.size(), 2u);
        EXPECT_EQ(got.lines[1], c.wantMailFrom);
        server.stop();
    }
}

} // namespace
