// The cut-point sweep over a drain: three stored mails sent in one session (the second refused at
// its recipient, the third with a binary attachment), once per cut point, where the server
// closes, resets or falls silent instead of going on. A first, uncut run records the dialogue;
// every reply of it and every few bytes of each mail's data become one cut. What a cut must give:
//
//   - the drain ends within its bound and leaves no socket open;
//   - a cut in the logon keeps all three files, each with the failed logon as its result, and no
//     second session is tried;
//   - a cut in a mail keeps that file with the status of its phase; the mails after it go on one
//     new session and come out as in the uncut run, as do the mails before it;
//   - every mail the server took was taken once, and exactly the sent ones were.
#include "api/mail_internal.h"
#include "diag/trace.h"
#include "smtp/session.h"
#include "support/scratch_root.h"
#include "support/scripted_server.h"
#include "support/trace_capture.h"
#include <smtpmail/mail_content.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

using std::chrono::milliseconds;

// A drain that has not returned after this has hung (far above its waits: TIMEOUT for each mail).
constexpr milliseconds kRunBound{60000};
// The bound on every network wait: a cut that the client failed to notice would show as a time-out
// status, which no cut wants, instead of a hang. The silent pass waits it out at every cut.
constexpr int kTimeoutSeconds = 10;
constexpr int kSilenceTimeoutSeconds = 1;
constexpr const char* kSettings = "\\smtp.ini";
constexpr const char* kAttachment = "\\data\\blob.bin";
constexpr int kMails = 3;
constexpr int kRefusedMail = 2; // refused at its recipient with 550

std::string MailFile(int mail) {
    return "\\queue\\" + std::to_string(mail) + ".mf";
}

std::string Binary() {
    std::string bytes;
    for (int i = 0; i < 3000; ++i)
        bytes.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
    return bytes + "\r\n.\r\n";
}

const Happy kHappy{.auth = true};

// The EHLO reply of a server that pipelines: each mail's end of data then goes out in one send
// with the next mail's MAIL FROM and RCPT TO (with QUIT after the last), and its verdict is read
// before their replies. The cut points are the same bytes in the same order.
const Action kPipeliningEhlo = Reply("250-scripted.test\r\n250-PIPELINING\r\n250 AUTH LOGIN\r\n");
// With CHUNKING too, each mail goes in one BDAT chunk (LAST) instead of after DATA, and the
// chunk's bytes are cut like the mail data.
const Action kChunkingEhlo =
    Reply("250-scripted.test\r\n250-PIPELINING\r\n250-CHUNKING\r\n250 AUTH LOGIN\r\n");

// What the server offers.
enum class Offers { Plain, Pipelining, Chunking };

Script Logon(Offers offers) {
    const Action ehlo = offers == Offers::Plain        ? kHappy.ehlo
                        : offers == Offers::Pipelining ? kPipeliningEhlo
                                                       : kChunkingEhlo;
    return {kHappy.greeting, ehlo, kHappy.authLogin, kHappy.user, kHappy.password};
}

// The server's replies to mail `mail` of the drain.
Script MailReplies(int mail, Offers offers) {
    if (mail == kRefusedMail)
        return {kHappy.mail, Reply("550 5.1.1 No such user\r\n"), Reply("250 2.0.0 Ok\r\n")};
    if (offers == Offers::Chunking)
        return {kHappy.mail, kHappy.rcpt, kHappy.endOfData};
    return {kHappy.mail, kHappy.rcpt, kHappy.data, kHappy.endOfData};
}

// The session for mails `first` to the last.
Script Session(int first, Offers offers) {
    Script script = Logon(offers);
    for (int mail = first; mail <= kMails; ++mail) {
        const Script replies = MailReplies(mail, offers);
        script.insert(script.end(), replies.begin(), replies.end());
    }
    script.push_back(kHappy.quit);
    return script;
}

// Mail `mail` as the uncut run sends it.
int UncutStatus(int mail) {
    return mail == kRefusedMail ? MAILSTAT_RCPT_REJECTED : MAILSTAT_SENT;
}

// A place to cut: which mail it fails (0: none; -1: the logon) with which statuses, and the first
// mail that the new session carries (0: none).
struct CutPoint {
    std::size_t bytes;
    std::string where;
    int failed;
    std::vector<int> wanted;
    int resume;
};

// The status of a cut reply when the server closes (the empty reply: not the class wanted), and
// when it resets or falls silent (the receive fails).
struct ReplyStep {
    int onEmptyReply;
    int onFailedReceive;
};
constexpr ReplyStep kMailFrom{MAILSTAT_MAILFROM_REJECTED, MAILSTAT_MAILFROM_NO_REPLY};
constexpr ReplyStep kRcptTo{MAILSTAT_RCPT_REJECTED, MAILSTAT_RCPT_NO_REPLY};
constexpr ReplyStep kData{MAILSTAT_DATA_REJECTED, MAILSTAT_DATA_NO_REPLY};
constexpr ReplyStep kEndOfData{MAILSTAT_MESSAGE_REJECTED, MAILSTAT_RESULT_NO_REPLY};

class DrainSweeper {
  public:
    explicit DrainSweeper(Offers offers)
        : offers_(offers), attachment_(root_.write(kAttachment, Binary())) {}

    struct Run {
        std::vector<MailOutcome> outcomes;
        std::vector<bool> kept;
        bool attachmentKept = false;
        std::vector<ServerConnection> connections;
        bool socketOpen = true;
        std::string trace;
    };

    // A line the server sends behind one reply of the first session, as if one reply too many.
    struct Stray {
        std::size_t action; // the script's action whose reply it follows
        std::string text;
    };

    Run Drain(const std::optional<Cut>& cut, int resume, int timeoutSeconds = kTimeoutSeconds,
              const std::optional<Stray>& stray = std::nullopt) {
        root_.write(kAttachment, Binary());
        root_.write("\\queue\\.keep", "");
        std::vector<std::u16string> names;
        for (int mail = 1; mail <= kMails; ++mail) {
            std::remove(root_.host(MailFile(mail)).c_str());
            const std::string file = MailFile(mail);
            names.emplace_back(file.begin(), file.end());
            const bool attached = mail == kMails;
            const std::string recipient =
                mail == kRefusedMail ? "gone@sweep.test" : "to@sweep.test";
            EXPECT_TRUE(SMTP_WriteMailFile(reinterpret_cast<unsigned short*>(names.back().data()),
                                           kSettings, "from@sweep.test", recipient.c_str(), "Sweep",
                                           "Body text", attached ? attachment_.c_str() : nullptr,
                                           nullptr, 1));
        }
        std::vector<Script> scripts = {Session(1, offers_)};
        if (stray)
            scripts[0][stray->action].pieces.back() += stray->text;
        if (resume != 0)
            scripts.push_back(Session(resume, offers_));
        Run run;
        {
            ScriptedServer server(PerConnection{scripts}, ServerOptions{.cut = cut});
            root_.write(kSettings, "[SMTP]\nCLIENT_NAME=sweep.test\nMAILSERVER_IP_ADDRESS=" +
                                       server.address() + "\nUSER=user\nPASSWORD=secret\nTIMEOUT=" +
                                       std::to_string(timeoutSeconds) + "\n");
            std::vector<const char16_t*> pointers;
            for (const std::u16string& name : names)
                pointers.push_back(name.c_str());
            run.outcomes.resize(kMails);
            TraceCapture trace;
            auto drained = std::async(std::launch::async, [&] {
                SendStoredMails(pointers.data(), pointers.size(), true, run.outcomes.data());
            });
            if (drained.wait_for(kRunBound) != std::future_status::ready) {
                std::cerr << "the drain did not return within its bound; cut at "
                          << (cut ? std::to_string(cut->bytes) : "none") << std::endl;
                std::_Exit(3);
            }
            run.trace = trace.stderrText();
            run.socketOpen = SmtpSession.Connection.Socket != platform::INVALID_SOCKET;
            for (std::size_t i = 0; i < server.connectionCount(); ++i)
                run.connections.push_back(server.connection(i, milliseconds(10000)));
        }
        for (int mail = 1; mail <= kMails; ++mail)
            run.kept.push_back(root_.exists(MailFile(mail)));
        run.attachmentKept = root_.exists(kAttachment);
        return run;
    }

  private:
    Offers offers_;
    ScratchRoot root_;
    std::string attachment_;
};

// The cut points of the uncut run's one connection, for a pass that cuts `how`.
std::vector<CutPoint> CutPoints(const ServerConnection& full, Action::Kind how,
                                std::size_t stride) {
    const bool close = how == Action::Kind::Close;
    std::vector<CutPoint> points = {{0, "greeting", -1, {MAILSTAT_LOGON_FAILED}, 0}};
    std::size_t at = 0;
    int mail = 0; // the mail under way; 0 in the logon
    std::size_t data = 0;
    for (const std::string& line : full.lines) {
        at += line.size();
        const std::string where = "reply to " + line.substr(0, line.size() - 2);
        const auto reply = [&](const ReplyStep& step) {
            points.push_back({at,
                              where,
                              mail,
                              {close ? step.onEmptyReply : step.onFailedReceive},
                              mail < kMails ? mail + 1 : 0});
        };
        if (line.starts_with("MAIL FROM")) {
            ++mail;
            reply(kMailFrom);
        } else if (line.starts_with("RCPT TO")) {
            reply(kRcptTo);
        } else if (line == "RSET\r\n") { // the refused mail is decided: only the session breaks
            points.push_back({at, where, 0, {}, mail + 1});
        } else if (line == "QUIT\r\n") {
            points.push_back({at, where, 0, {}, 0});
        } else if (line == "DATA\r\n" || line.starts_with("BDAT ")) {
            // A BDAT chunk (the whole mail, LAST) has no reply before its bytes.
            const bool chunk = line.starts_with("BDAT ");
            if (!chunk)
                reply(kData);
            const std::size_t start = at;
            at += full.mails[data++].size() + (chunk ? 0 : 3);
            for (std::size_t byte = start + 1; byte < at; byte += stride) {
                CutPoint point{byte,
                               "mail " + std::to_string(mail) + " data byte " +
                                   std::to_string(byte - start),
                               mail,
                               {},
                               mail < kMails ? mail + 1 : 0};
                if (how == Action::Kind::Close)
                    point.wanted = {MAILSTAT_MESSAGE_REJECTED}; // the server drains: no reply
                else if (how == Action::Kind::Silence)
                    point.wanted = {MAILSTAT_RESULT_NO_REPLY};
                else // the send that meets the reset, or a later step
                    for (int s = MAILSTAT_HEADER_SEND_FAILED; s <= MAILSTAT_RESULT_NO_REPLY; ++s)
                        point.wanted.push_back(s);
                points.push_back(point);
            }
            points.push_back({at,
                              "reply to the end of mail " + std::to_string(mail) + "'s data",
                              mail,
                              {close ? kEndOfData.onEmptyReply : kEndOfData.onFailedReceive},
                              mail < kMails ? mail + 1 : 0});
        } else { // EHLO and the three lines of AUTH LOGIN
            points.push_back({at, where, -1, {MAILSTAT_LOGON_FAILED}, 0});
        }
    }
    EXPECT_EQ(at, full.received.size());
    return points;
}

// What a run must give at `point`: the mail it fails fails with one of the wanted statuses and
// is kept, the others come out as in the uncut run, and the server took exactly the mails sent
// and `unknown` more (a mail that it took with a verdict the client could not trust: kept, so it
// goes again rather than never).
void CheckRun(const DrainSweeper::Run& run, const CutPoint& point, std::size_t unknown = 0) {
    EXPECT_FALSE(run.socketOpen);
    EXPECT_EQ(run.connections.size(), point.resume != 0 ? 2u : 1u) << run.trace;
    int sent = 0;
    for (int mail = 1; mail <= kMails; ++mail) {
        SCOPED_TRACE("mail " + std::to_string(mail));
        const MailOutcome& outcome = run.outcomes[mail - 1];
        const bool failed = point.failed == -1 || point.failed == mail;
        if (failed) {
            EXPECT_NE(std::find(point.wanted.begin(), point.wanted.end(), outcome.Status),
                      point.wanted.end())
                << "status " << outcome.Status << "\n"
                << run.trace;
            EXPECT_TRUE(run.kept[mail - 1]);
        } else {
            EXPECT_EQ(outcome.Status, UncutStatus(mail)) << run.trace;
            EXPECT_FALSE(run.kept[mail - 1]);
        }
        sent += outcome.Status == MAILSTAT_SENT ? 1 : 0;
    }
    EXPECT_EQ(run.attachmentKept, run.outcomes[kMails - 1].Status != MAILSTAT_SENT);
    std::size_t delivered = 0;
    for (const ServerConnection& connection : run.connections)
        delivered += connection.mails.size();
    EXPECT_EQ(delivered, static_cast<std::size_t>(sent) + unknown);
}

void SweepDrain(Action::Kind how, std::size_t stride, Offers offers = Offers::Plain) {
    TraceAsWritten();
    DrainSweeper sweeper(offers);
    const DrainSweeper::Run uncut = sweeper.Drain(std::nullopt, 0);
    ASSERT_EQ(uncut.connections.size(), 1u) << uncut.trace;
    for (int mail = 1; mail <= kMails; ++mail)
        ASSERT_EQ(uncut.outcomes[mail - 1].Status, UncutStatus(mail)) << uncut.trace;
    ASSERT_EQ(uncut.connections[0].mails.size(), 2u);
    const std::vector<CutPoint> points = CutPoints(uncut.connections[0], how, stride);
    for (const CutPoint& point : points) {
        SCOPED_TRACE("cut at byte " + std::to_string(point.bytes) + ", " + point.where);
        const DrainSweeper::Run run =
            sweeper.Drain(Cut{point.bytes, how, /*firstOnly=*/true}, point.resume,
                          how == Action::Kind::Silence ? kSilenceTimeoutSeconds : kTimeoutSeconds);
        CheckRun(run, point);
    }
    std::cout << points.size() << " cut points swept" << std::endl;
}

// The close and reset passes visit the data densely; the silent pass waits its TIMEOUT at every
// point, so it samples the data coarsely.
TEST(DrainSweep, Close) {
    SweepDrain(Action::Kind::Close, 97);
}
TEST(DrainSweep, Reset) {
    SweepDrain(Action::Kind::Reset, 97);
}
TEST(DrainSweep, Silence) {
    SweepDrain(Action::Kind::Silence, 2999);
}
TEST(DrainSweep, ClosePipelined) {
    SweepDrain(Action::Kind::Close, 97, Offers::Pipelining);
}
TEST(DrainSweep, ResetPipelined) {
    SweepDrain(Action::Kind::Reset, 97, Offers::Pipelining);
}
TEST(DrainSweep, SilencePipelined) {
    SweepDrain(Action::Kind::Silence, 2999, Offers::Pipelining);
}

} // namespace

namespace {

TEST(DrainSweep, CloseChunked) {
    SweepDrain(Action::Kind::Close, 97, Offers::Chunking);
}
TEST(DrainSweep, ResetChunked) {
    SweepDrain(Action::Kind::Reset, 97, Offers::Chunking);
}
TEST(DrainSweep, SilenceChunked) {
    SweepDrain(Action::Kind::Silence, 2999, Offers::Chunking);
}

// A line too many behind each reply of a mail transaction (of each class a step may wait for):
// the session is out of step from there on, so no reply of it may decide a mail. The mail under
// way fails as if its session had broken at that reply and is kept (behind the verdict too: which
// line was the verdict is not known); a mail decided before it stays decided; the mails after it
// go on one new session, where the stray line cannot reach them.
TEST(DrainSweep, StrayReply) {
    TraceAsWritten();
    DrainSweeper sweeper(Offers::Plain);
    std::vector<std::pair<std::size_t, CutPoint>> points;
    std::size_t action = Logon(Offers::Plain).size();
    for (int mail = 1; mail <= kMails; ++mail) {
        const int next = mail < kMails ? mail + 1 : 0;
        if (mail == kRefusedMail) {
            points.push_back({action++, {0, "MAIL FROM", mail, {kMailFrom.onFailedReceive}, next}});
            points.push_back({action++, {0, "RCPT TO", mail, {kRcptTo.onFailedReceive}, next}});
            points.push_back({action++, {0, "RSET", 0, {}, next}});
            continue;
        }
        for (const auto& [where, step] : {std::pair{"MAIL FROM", kMailFrom},
                                          {"RCPT TO", kRcptTo},
                                          {"DATA", kData},
                                          {"end of data", kEndOfData}})
            points.push_back({action++, {0, where, mail, {step.onFailedReceive}, next}});
    }
    for (const char* stray : {"250 2.0.0 Stray\r\n", "354 Stray\r\n", "550 5.7.1 Stray\r\n"}) {
        for (const auto& [at, point] : points) {
            SCOPED_TRACE(std::string(stray) + "behind the reply to " + point.where + " of mail " +
                         std::to_string(point.failed));
            const DrainSweeper::Run run = sweeper.Drain(std::nullopt, point.resume, kTimeoutSeconds,
                                                        DrainSweeper::Stray{at, stray});
            CheckRun(run, point, point.where == "end of data" ? 1 : 0);
            for (const MailOutcome& outcome : run.outcomes)
                EXPECT_STRNE(outcome.Reply, stray);
        }
    }
}

} // namespace
