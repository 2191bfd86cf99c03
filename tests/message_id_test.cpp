// The Message-ID: its RFC 5322 syntax whatever the client name, and uniqueness across calls and
// processes.
#include "message/message_id.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>

namespace {

// RFC 5322, 3.6.4: msg-id = "<" dot-atom-text "@" dot-atom-text ">" (the forms without obsolete
// syntax or a domain literal, which is what the generator writes).
bool IsMsgId(const std::string& text) {
    static const std::string dotAtom =
        "[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(\\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*";
    static const std::regex msgId("<" + dotAtom + "@" + dotAtom + ">");
    return std::regex_match(text, msgId);
}

// The identifier without its random part (the 16 hex digits before the '@'): what tells a
// host's identifiers apart however the random bits came out (time, process and counter).
std::string WithoutRandom(const std::string& id) {
    const size_t at = id.find('@');
    return at >= 17 ? id.substr(0, at - 17) + id.substr(at) : id;
}

TEST(MessageId, FormatsSeedAndNameAsADotAtomPair) {
    const MessageIdSeed seed{2026, 3, 5, 9, 7, 3, 45, 4242, 17, 0x0123456789abcdefULL};
    struct Case {
        const char* what;
        std::string name;
        std::string wantRight;
    } const cases[] = {
        {"a host name stays", "ctrl-7.plant.example", "ctrl-7.plant.example"},
        {"blanks, '@' and 8-bit bytes become '-'", "my host@x\xE9", "my-host-x-"},
        {"dots at the ends and side by side", ".a..b.", "-a--b-"},
        {"empty name", "", "localhost"},
        {"longest name", std::string(259, 'n'), std::string(259, 'n')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char out[MESSAGE_ID_SIZE];
        const size_t length = FormatMessageId(seed, c.name, out);
        const std::string got(out, length);
        EXPECT_EQ(got, "<20260305090703045.4242.17.0123456789abcdef@" + c.wantRight + ">");
        EXPECT_TRUE(IsMsgId(got)) << got;
    }
    const MessageIdSeed widest{9999, 12, 31, 23, 59, 59, 999, 0xFFFFFFFFu, UINT64_MAX, UINT64_MAX};
    char out[MESSAGE_ID_SIZE];
    EXPECT_EQ(FormatMessageId(widest, std::string(259, 'n'), out), MESSAGE_ID_SIZE - 1);
    EXPECT_EQ(FormatMessageId(seed, std::string(260, 'n'), out), 0u);
}

// 1000 identifiers of one process and 1000 of each of three child processes, made in the same
// moments: all different, also without their random parts (many share a clock tick).
TEST(MessageId, UniqueAcrossCallsAndProcesses) {
    constexpr int kPerProcess = 1000;
    constexpr int kChildren = 3;
    int pipes[kChildren][2];
    for (auto& fds : pipes) {
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < kPerProcess; ++i) {
                const std::string id = std::string(NewMessageId("host")) + "\n";
                if (::write(fds[1], id.data(), id.size()) != static_cast<ssize_t>(id.size()))
                    ::_exit(1);
            }
            ::_exit(0);
        }
        ::close(fds[1]);
    }
    std::set<std::string> ids;
    for (int i = 0; i < kPerProcess; ++i) {
        const std::string id = NewMessageId("host");
        EXPECT_TRUE(IsMsgId(id)) << id;
        ids.insert(WithoutRandom(id));
    }
    for (auto& fds : pipes) {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<size_t>(n));
        ::close(fds[0]);
        for (size_t at = 0, eol; (eol = text.find('\n', at)) != std::string::npos; at = eol + 1)
            ids.insert(WithoutRandom(text.substr(at, eol - at)));
    }
    for (int i = 0; i < kChildren; ++i) {
        int status = 0;
        ::wait(&status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(kPerProcess * (kChildren + 1)));
}

} // namespace
