// The scripted SMTP server, driven by a plain host socket client.
#include "support/scripted_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// A blocking host client with a receive bound, so that a test that goes wrong cannot hang.
class Client {
  public:
    // Connects at once and keeps the outcome in connected_ instead of failing, so a test that
    // depends on the connection has to ask connected() itself.
    explicit Client(const std::string& address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Ten seconds for each receive. When they run out, recv fails with an errno, which read()
        // ends on and keeps for error().
        timeval bound{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(ScriptedServer::port);
        ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    }
    // Also closes when a failed ASSERT leaves the test early. After an explicit close() it does
    // nothing more.
    ~Client() { close(); }
    bool connected() const { return connected_; }
    // ASSERT_EQ needs a function that returns void and leaves only this method, so the calling
    // test goes on after a failed send. MSG_NOSIGNAL turns a write to a closed peer into an error
    // instead of a SIGPIPE that would end the test program.
    void send(std::string_view text) {
        ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    // Reads until `want` bytes have come or the server closes; "" plus errno on failure.
    std::string read(std::size_t want) {
        std::string got;
        char buffer[512];
        while (got.size() < want) {
            // Asks for no more than is still wanted, so the bytes of a following reply stay in the
            // socket for the next read.
            const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, want - got.size()), 0);
            if (n <= 0) {
                // Tells the two endings apart: 0 for an orderly close by the server, otherwise the
                // errno, such as ECONNRESET. A read that gets all it wanted leaves the earlier
                // value in place.
                error_ = n < 0 ? errno : 0;
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    // Reads one whole reply: up to the line whose code is followed by a blank (RFC 5321, 4.2.1).
    std::string readReply() {
        std::string got;
        for (;;) {
            // One byte at a time, so that nothing beyond the end of this reply is taken from the
            // socket.
            const std::string piece = read(1);
            if (piece.empty())
                return got;
            got += piece;
            // Looks for the newline before the one that may just have come. After "250-a\r\n250
            // b\r\n", 14 bytes, the search starts at index 12 and finds index 6, so the last line
            // starts at 7 and its blank is at index 10. With a single byte the subtraction wraps
            // to npos, which makes rfind search the whole string.
            const std::size_t start = got.rfind('\n', got.size() - 2);
            const std::size_t lineStart = start == std::string::npos ? 0 : start + 1;
            // The length check comes first, so that the fourth character is looked at only in a
            // line that has one. A hyphen there means that more lines follow, and the loop goes
            // on.
            if (got.back() == '\n' && got.size() - lineStart > 3 && got[lineStart + 3] == ' ')
                return got;
        }
    }
    // Takes what has already arrived without waiting. An empty result means nothing pending, a
    // close or an error alike, and error() is not updated.
    std::string readAvailable() {
        std::string got;
        char buffer[512];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0)
                return got;
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    int error() const { return error_; }
    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        // Marks the descriptor as gone, so that a later close() cannot hit a number the system has
        // meanwhile given to another socket or file.
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    // Starts at 0, the same value as an orderly close, so it says something only after a read()
    // that came back short.
    int error_ = 0;
};

// Sends each line and reads the reply that the script gives to it.
std::string Talk(Client& client, const std::vector<std::string>& lines) {
    // The greeting comes unasked, so the result holds one reply more than there are lines. Each
    // line then waits for the reply to the one before it.
    std::string replies = client.readReply();
    for (const std::string& line : lines) {
        client.send(line);
        replies += client.readReply();
    }
    return replies;
}

// Follows one full session and compares both directions: the replies the client got, and the
// server's record of it as raw bytes, as command lines and as mails.
TEST(ScriptedServer, PlaysTheHappyDialogueAndRecordsEveryByte) {
    ScriptedServer server(HappyDialogue({.auth = true, .recipients = 2}));
    ASSERT_FALSE(server.address().empty());
    Client client(server.address());
    ASSERT_TRUE(client.connected());
    // The mail data comes in pieces that split the terminator, with a dot-stuffed line.
    const std::string replies =
        Talk(client,
             {"EHLO me\r\n", "AUTH LOGIN\r\n", "dXNlcg==\r\n", "cGFzcw==\r\n",
              "MAIL FROM:<a@b.c>\r\n", "RCPT TO:<x@y.z>\r\n", "RCPT TO:<v@y.z>\r\n", "DATA\r\n"});
    // Sent outside Talk, because mail data gets no reply until its terminator is complete; a
    // readReply here would wait for the receive bound.
    client.send("Subject: s\r\n\r\n..dot\r\nend\r\n.");
    client.send("\r\n");
    const std::string verdict = client.readReply();
    client.send("QUIT\r\n");
    const std::string bye = client.readReply();
    client.close();

    EXPECT_EQ(replies, "220 scripted.test ESMTP\r\n"
                       "250-scripted.test\r\n250 AUTH LOGIN\r\n"
                       "334 VXNlcm5hbWU6\r\n334 UGFzc3dvcmQ6\r\n"
                       "235 2.7.0 Authentication successful\r\n"
                       "250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n250 2.1.5 Ok\r\n"
                       "354 End data with <CR><LF>.<CR><LF>\r\n");
    EXPECT_EQ(verdict, "250 2.0.0 Ok: queued\r\n");
    EXPECT_EQ(bye, "221 2.0.0 Bye\r\n");

    const ServerConnection got = server.connection(0);
    EXPECT_TRUE(got.ended);
    EXPECT_EQ(got.received, "EHLO me\r\nAUTH LOGIN\r\ndXNlcg==\r\ncGFzcw==\r\n"
                            "MAIL FROM:<a@b.c>\r\nRCPT TO:<x@y.z>\r\nRCPT TO:<v@y.z>\r\nDATA\r\n"
                            "Subject: s\r\n\r\n..dot\r\nend\r\n.\r\nQUIT\r\n");
    // The answers to the login prompts count as lines, but the mail data and its terminator do
    // not.
    EXPECT_EQ(got.lines, (std::vector<std::string>{"EHLO me\r\n", "AUTH LOGIN\r\n", "dXNlcg==\r\n",
                                                   "cGFzcw==\r\n", "MAIL FROM:<a@b.c>\r\n",
                                                   "RCPT TO:<x@y.z>\r\n", "RCPT TO:<v@y.z>\r\n",
                                                   "DATA\r\n", "QUIT\r\n"}));
    // Each recorded line has a time of its own, so the two lists must keep the same length.
    ASSERT_EQ(got.lineTimes.size(), got.lines.size());
    // The recorded mail lacks the terminating dot line but keeps the doubled dot, as the server
    // stores the data just as it was sent.
    EXPECT_EQ(got.mails, (std::vector<std::string>{"Subject: s\r\n\r\n..dot\r\nend\r\n"}));
}

TEST(ScriptedServer, RefusedDataReadsNoMailAndEmptyMailIsRecorded) {
    // A DATA answered with 554 is followed by commands, not mail data; a later DATA answered with
    // 354 takes an empty mail (the terminator at once).
    ScriptedServer server(Script{Reply("220 hi\r\n"), Reply("554 no\r\n"), Reply("250 ok\r\n"),
                                 Reply("354 go\r\n"), Reply("250 queued\r\n")});
    Client client(server.address());
    // The same line loop serves for the mail data here: the lone dot follows the 354 and gets the
    // fifth reply. The lower-case command shows that DATA is recognised in either case.
    const std::string replies = Talk(client, {"DATA\r\n", "NOOP\r\n", "data\r\n", ".\r\n"});
    client.close();
    EXPECT_EQ(replies, "220 hi\r\n554 no\r\n250 ok\r\n354 go\r\n250 queued\r\n");
    const ServerConnection got = server.connection(0);
    EXPECT_EQ(got.lines, (std::vector<std::string>{"DATA\r\n", "NOOP\r\n", "data\r\n"}));
    // One entry holding an empty string, not an empty list: the refused DATA recorded no mail and
    // the accepted one recorded an empty mail.
    EXPECT_EQ(got.mails, (std::vector<std::string>{""}));
}

TEST(ScriptedServer, SendsPiecesWithPausesAndDelays) {
    ScriptedServer server(
        Script{Pieces({"22", "0 split\r\n"}, 300ms), Reply("250 late\r\n").after(300ms)});
    Client client(server.address());
    const auto start = Clock::now();
    EXPECT_EQ(client.read(2), "22");
    EXPECT_EQ(client.read(9), "0 split\r\n");
    // The time checks set only a lower limit, so a slow machine cannot fail them.
    EXPECT_GE(Clock::now() - start, 300ms);
    // Taken before the send, so that the whole delay of the reply lies inside the measured time.
    const auto asked = Clock::now();
    client.send("EHLO me\r\n");
    EXPECT_EQ(client.read(10), "250 late\r\n");
    EXPECT_GE(Clock::now() - asked, 300ms);
}

// Every row ends with a QUIT that gets no reply. What differs is how the client's last read ends,
// which tells a close from a reset.
TEST(ScriptedServer, EndsTheConnectionAsTheScriptSays) {
    struct Case {
        const char* what;
        Action last;
        int wantError; // errno of the client's read after its line, 0 for an orderly close
    };
    const Case cases[] = {
        {.what = "close", .last = CloseConnection(), .wantError = 0},
        {.what = "reset", .last = ResetConnection(), .wantError = ECONNRESET},
        {.what = "script runs out: closed at the next line",
         .last = Reply("250 one more\r\n"),
         .wantError = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(Script{Reply("220 hi\r\n"), c.last});
        Client client(server.address());
        EXPECT_EQ(client.read(8), "220 hi\r\n");
        // In the row whose last action is a reply, one more command is needed to use it up; only
        // then does QUIT find the script at its end.
        if (c.last.kind == Action::Kind::Send) {
            client.send("NOOP\r\n");
            EXPECT_EQ(client.read(14), "250 one more\r\n");
        }
        client.send("QUIT\r\n");
        // Asks for far more than could come, so the read goes on to the end of the connection and
        // sets the error checked next.
        EXPECT_EQ(client.read(100), "");
        EXPECT_EQ(client.error(), c.wantError);
        client.close();
        const ServerConnection got = server.connection(0);
        EXPECT_TRUE(got.ended);
        // The server takes in the final line before it ends the connection, even though the script
        // has no answer for it.
        EXPECT_TRUE(got.received.ends_with("QUIT\r\n"));
    }
}

TEST(ScriptedServer, GoesSilentUntilTheClientCloses) {
    ScriptedServer server(Script{Reply("220 hi\r\n"), GoSilent()});
    Client client(server.address());
    client.read(8);
    client.send("EHLO me\r\n");
    client.send("MAIL FROM:<a@b.c>\r\n");
    // Checks without waiting, so it shows only that no answer has arrived at this moment.
    EXPECT_EQ(client.readAvailable(), "");
    // Passes a short limit of its own, because the connection is expected to be still open while
    // the client holds its end.
    EXPECT_EQ(server.connection(0, 300ms).ended, false);
    client.close();
    const ServerConnection got = server.connection(0);
    EXPECT_TRUE(got.ended);
    EXPECT_TRUE(got.clientClosed);
    // Silence concerns only the replies: what the client sends meanwhile is still read and
    // recorded.
    EXPECT_EQ(got.received, "EHLO me\r\nMAIL FROM:<a@b.c>\r\n");
}

TEST(ScriptedServer, CutsAtTheGivenByte) {
    // "EHLO me\r\n" is 9 bytes. A cut at byte 9 leaves the EHLO unanswered; at byte 5 it falls
    // inside the line; at 0 before the greeting.
    struct Case {
        // Counts the bytes that come from the client; the greeting sent by the server is not part
        // of it.
        std::size_t bytes;
        Action::Kind how;
        const char* wantReplies;
        const char* wantReceived;
    };
    const Case cases[] = {
        {.bytes = 9,
         .how = Action::Kind::Close,
         .wantReplies = "220 hi\r\n",
         .wantReceived = "EHLO me\r\n"},
        {.bytes = 5,
         .how = Action::Kind::Close,
         .wantReplies = "220 hi\r\n",
         .wantReceived = "EHLO "},
        {.bytes = 9,
         .how = Action::Kind::Reset,
         .wantReplies = "220 hi\r\n",
         .wantReceived = "EHLO me\r\n"},
        {.bytes = 0, .how = Action::Kind::Close, .wantReplies = "", .wantReceived = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cut at " << c.bytes);
        ScriptedServer server(HappyDialogue({.greeting = Reply("220 hi\r\n")}),
                              ServerOptions{.cut = Cut{.bytes = c.bytes, .how = c.how}});
        Client client(server.address());
        // Takes exactly the greeting before anything is sent, because a reset may discard data the
        // client has not read yet. For the cut at 0 the wanted length is 0, and read returns at
        // once without touching the socket.
        std::string replies = client.read(std::string_view(c.wantReplies).size());
        // With a cut at 0 the server closes by itself. Sending to it then could provoke a reset
        // and spoil the orderly end that this row expects.
        if (c.bytes > 0)
            client.send("EHLO me\r\n");
        // Must add nothing: this read is there to meet the end of the connection and to set the
        // error for the next check.
        replies += client.read(100);
        EXPECT_EQ(replies, c.wantReplies);
        EXPECT_EQ(client.error(), c.how == Action::Kind::Reset ? ECONNRESET : 0);
        client.close();
        // For the cut at 5 the record stops inside the command, after "EHLO " with its blank,
        // although the client sent all 9 bytes.
        EXPECT_EQ(server.connection(0).received, c.wantReceived);
    }
}

TEST(ScriptedServer, PlaysOneScriptPerConnection) {
    // A connection beyond the list is closed at once.
    ScriptedServer server(
        PerConnection{{Script{Reply("421 busy\r\n")}, Script{Reply("220 hi\r\n")}}});
    // One entry for each connection in order; the empty one stands for the third, which has no
    // script.
    const std::string wanted[] = {"421 busy\r\n", "220 hi\r\n", ""};
    for (const std::string& want : wanted) {
        Client client(server.address());
        // A wanted length of 0 would return without reading and prove nothing, so the third
        // connection asks for one byte and must meet the close instead.
        EXPECT_EQ(client.read(want.empty() ? 1 : want.size()), want);
    }
    EXPECT_EQ(server.connection(2).ended, true);
    // The connection that was closed for lack of a script counts as well, which is why index 2 is
    // valid above.
    EXPECT_EQ(server.connectionCount(), 3u);
}

TEST(ScriptedServer, TwoServersOfOneProcessHaveAddressesOfTheirOwn) {
    ScriptedServer first(Script{Reply("220 first\r\n")});
    ScriptedServer second(Script{Reply("220 second\r\n")});
    // Client connects to the one constant ScriptedServer::port, so two servers can be told apart
    // by address alone.
    ASSERT_NE(first.address(), second.address());
    Client a(second.address());
    // Only the second server sends this greeting, so the reply proves that its address leads to it
    // and not to the first.
    EXPECT_EQ(a.readReply(), "220 second\r\n");
}

} // namespace
