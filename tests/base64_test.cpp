// The base64 encoder: RFC 4648 vectors, line layout, every byte value, the claim between threads.
#include "encoding/base64.h"
#include "encoding/base64_lines.h"
#include "encoding/base64_paths.h"
#include "support/base64_alphabet.h"
#include "support/trace_capture.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A bound for every test here: a hang (an encoder that loops, mail data that never ends)
// fails that test by name within 30 s instead of running into the time-out of ctest.
const testing_support::EveryTestWithin kBound{std::chrono::seconds(30)};

using testing_support::TraceCapture;
using Bytes = std::vector<unsigned char>;

Bytes FromText(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Input whose bytes differ from their neighbours and run through every value.
Bytes Pattern(size_t length, unsigned seed = 0) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<unsigned char>(i * 7 + seed * 13 + (i >> 8));
    return bytes;
}

constexpr char kSentinel = '\x7f'; // never part of base64 text

// What one call writes, up to and including the zero byte, after checking that it wrote exactly
// Base64EncodedSize bytes into a buffer prefilled with a sentinel.
std::string Encode(const Bytes& input) {
    const auto length = static_cast<int32_t>(input.size());
    std::vector<char> out(static_cast<size_t>(Base64EncodedSize(length)) + 8, kSentinel);
    EXPECT_TRUE(Base64Encode(out.data(), input.data(), length));
    const size_t size = static_cast<size_t>(Base64EncodedSize(length));
    EXPECT_EQ(out[size - 1], '\0') << "zero byte not at the computed size " << size;
    EXPECT_EQ(out[size], kSentinel) << "wrote past the computed size " << size;
    return std::string(out.data(), size - 1);
}

// An independent decoder: the alphabet by character ranges, CR LF between lines skipped, '='
// only at the end. Sets `ok` false on any character or layout it does not accept.
Bytes Decode(const std::string& text, bool* ok) {
    *ok = true;
    std::string chars;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            continue;
        }
        chars += text[i];
    }
    Bytes out;
    if (chars.size() % 4 != 0) {
        *ok = false;
        return out;
    }
    for (size_t g = 0; g < chars.size(); g += 4) {
        const bool last = g + 4 == chars.size();
        int v[4];
        int pads = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = chars[g + k];
            if (c == '=' && last && k >= 2) {
                ++pads;
                v[k] = 0;
                continue;
            }
            v[k] = testing_support::Base64Sextet(c);
            if (v[k] < 0 || pads > 0)
                *ok = false;
        }
        const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<unsigned char>(n >> 16));
        if (pads < 2)
            out.push_back(static_cast<unsigned char>(n >> 8));
        if (pads < 1)
            out.push_back(static_cast<unsigned char>(n));
    }
    return out;
}

// The lengths of the lines of a text; every line must end with CR LF.
std::vector<size_t> LineLengths(const std::string& text) {
    std::vector<size_t> lengths;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "text does not end with CR LF";
            break;
        }
        lengths.push_back(end - start);
        start = end + 2;
    }
    return lengths;
}

TEST(Base64Encode, Rfc4648Vectors) {
    struct Case {
        const char* in;
        const char* want;
    } const cases[] = {
        {"", "\r\n"},
        {"f", "Zg==\r\n"},
        {"fo", "Zm8=\r\n"},
        {"foo", "Zm9v\r\n"},
        {"foob", "Zm9vYg==\r\n"},
        {"fooba", "Zm9vYmE=\r\n"},
        {"foobar", "Zm9vYmFy\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Encode(FromText(c.in)), c.want) << "input '" << c.in << "'";
}

TEST(Base64Encode, LineLayout) {
    const std::vector<size_t> nineteen(19, 72);
    struct Case {
        size_t length;
        int32_t wantSize; // bytes written, zero byte included
        std::vector<size_t> wantLines;
    } const cases[] = {
        // CR LF alone
        {.length = 0, .wantSize = 3, .wantLines = {0}},
        // a full last line gets no extra break
        {.length = 54, .wantSize = 75, .wantLines = {72}},
        // the second line ends in "=="
        {.length = 55, .wantSize = 81, .wantLines = {72, 4}},
        // the most that the logon's buffer holds
        {.length = 183, .wantSize = 253, .wantLines = {72, 72, 72, 28}},
        // one byte more needs 257
        {.length = 184, .wantSize = 257, .wantLines = {72, 72, 72, 32}},
        // one attachment chunk
        {.length = 1026, .wantSize = 1407, .wantLines = nineteen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        const Bytes input = Pattern(c.length);
        EXPECT_EQ(Base64EncodedSize(static_cast<int32_t>(c.length)), c.wantSize);
        const std::string text = Encode(input);
        EXPECT_EQ(text.size() + 1, static_cast<size_t>(c.wantSize));
        EXPECT_EQ(LineLengths(text), c.wantLines);
        const size_t pad = text.find('=');
        if (pad != std::string::npos) {
            EXPECT_EQ(text.find_first_not_of('=', pad), text.size() - 2) << "padding not at end";
        }
        EXPECT_EQ(pad != std::string::npos, c.length % 3 != 0);
        bool ok = false;
        EXPECT_EQ(Decode(text, &ok), input);
        EXPECT_TRUE(ok);
    }
}

// Every length across several staging blocks: the block-wise and byte-wise paths must agree
// with the decoder and with the computed size, wherever a group straddles two blocks.
TEST(Base64Encode, EveryLengthUpToTwoChunksRoundTrips) {
    for (size_t length = 0; length <= 2052; ++length) {
        const Bytes input = Pattern(length, static_cast<unsigned>(length));
        const std::string text = Encode(input);
        bool ok = false;
        ASSERT_EQ(Decode(text, &ok), input) << "length " << length;
        ASSERT_TRUE(ok) << "length " << length;
        for (size_t line : LineLengths(text))
            ASSERT_TRUE(line <= 72 && (line > 0 || length == 0)) << "length " << length;
    }
}

// Each byte value in each of the three places of a group; a zero byte does not end the input.
TEST(Base64Encode, EveryByteValueInEveryGroupPosition) {
    for (unsigned shift = 0; shift < 3; ++shift) {
        Bytes input(shift, 0xAA);
        for (unsigned v = 0; v < 256; ++v)
            input.push_back(static_cast<unsigned char>(v));
        bool ok = false;
        EXPECT_EQ(Decode(Encode(input), &ok), input) << "shift " << shift;
        EXPECT_TRUE(ok);
    }
    EXPECT_EQ(Encode(Bytes{0, 0, 0, 0}), "AAAAAA==\r\n");
    EXPECT_EQ(Encode(Bytes{0xFF, 0xFF, 0xFE}), "///+\r\n");
}

TEST(Base64Encode, EveryCallStartsItsOwnLineCount) {
    const Bytes thirty = Pattern(30);
    const std::string first = Encode(thirty);
    const std::string second = Encode(thirty);
    EXPECT_EQ(LineLengths(first), std::vector<size_t>{40});
    EXPECT_EQ(second, first);
}

TEST(Base64Encode, NegativeLengthGivesTheEmptyText) {
    const Bytes input = Pattern(10);
    char out[8];
    std::memset(out, kSentinel, sizeof(out));
    EXPECT_TRUE(Base64Encode(out, input.data(), -5));
    EXPECT_EQ(std::string(out, 3), std::string("\r\n\0", 3));
}

// ---- the inner loops -------------------------------------------------------------------------

// The vector paths this processor runs; the scalar path is the reference they are held to.
std::vector<Base64Path> VectorPaths() {
    std::vector<Base64Path> paths;
    for (const Base64Path path : BASE64_PATHS)
        if (path != Base64Path::Scalar && Base64PathAvailable(path))
            paths.push_back(path);
    return paths;
}

std::string EncodeOnPath(Base64Path path, const Bytes& input) {
    const auto length = static_cast<int32_t>(input.size());
    std::vector<char> out(static_cast<size_t>(Base64EncodedSize(length)) + 8, kSentinel);
    EXPECT_TRUE(Base64EncodeOnPath(path, out.data(), input.data(), length));
    const size_t size = static_cast<size_t>(Base64EncodedSize(length));
    EXPECT_EQ(out[size], kSentinel) << Base64PathName(path) << " wrote past the computed size";
    return std::string(out.data(), size);
}

// The loops alone, from every column a line can stand at, over runs of every size up to five
// lines: the pieces before and after a line break then take every length, above and below each
// vector loop's smallest run. The input is exactly the groups' bytes and the text goes where
// only its own bytes may be written, so a read or a write past either shows (under ASan at once).
TEST(Base64Paths, EveryLoopWritesTheScalarTextFromEveryColumn) {
    const std::vector<Base64Path> paths = VectorPaths();
    if (paths.empty())
        GTEST_SKIP() << "this processor runs no vector path";
    constexpr int32_t kMostGroups = 5 * (BASE64_LINE_LENGTH / 4) + 3;
    for (int32_t groups = 0; groups <= kMostGroups; ++groups) {
        const Bytes input = Pattern(3 * static_cast<size_t>(groups), static_cast<unsigned>(groups));
        for (int32_t column = 0; column <= BASE64_LINE_LENGTH; column += 4) {
            const size_t room = static_cast<size_t>(6 * groups + 2) + 16;
            std::vector<char> want(room, kSentinel);
            const Base64Text wantEnd =
                Base64LinesScalar({want.data(), column}, input.data(), groups);
            for (const Base64Path path : paths) {
                SCOPED_TRACE(std::string(Base64PathName(path)) + ", " + std::to_string(groups) +
                             " groups from column " + std::to_string(column));
                std::vector<char> got(room, kSentinel);
                const Base64Text start{got.data(), column};
                const Base64Text end = Base64VectorLines(path)(start, input.data(), groups);
                ASSERT_EQ(end.out - got.data(), wantEnd.out - want.data());
                ASSERT_EQ(end.column, wantEnd.column);
                ASSERT_EQ(got, want); // the same text, and nothing written after it
            }
        }
    }
}

// Whole encodings on every path: every length through four staging blocks (each block holds four
// whole lines, so the layout repeats from block to block), and long random inputs of every
// remainder by 3.
TEST(Base64Paths, EveryPathWritesTheScalarTextOfWholeEncodings) {
    const std::vector<Base64Path> paths = VectorPaths();
    if (paths.empty())
        GTEST_SKIP() << "this processor runs no vector path";
    std::vector<Bytes> inputs;
    for (size_t length = 0; length <= 1000; ++length)
        inputs.push_back(Pattern(length, static_cast<unsigned>(length)));
    std::mt19937 random(11);
    for (const size_t length : {4096u, 65535u, 65536u, 65537u, 1048576u + 7}) {
        Bytes bytes(length);
        for (unsigned char& b : bytes)
            b = static_cast<unsigned char>(random());
        inputs.push_back(std::move(bytes));
    }
    for (const Bytes& input : inputs) {
        const std::string want = EncodeOnPath(Base64Path::Scalar, input);
        for (const Base64Path path : paths)
            ASSERT_EQ(EncodeOnPath(path, input), want)
                << Base64PathName(path) << ", " << input.size() << " bytes";
    }
    bool ok = false;
    EXPECT_EQ(Decode(Encode(inputs.back()), &ok), inputs.back());
    EXPECT_TRUE(ok);
}

// Standard error replaced by a pipe for the object's life: the kernel debug print goes there.
class StderrPipe {
  public:
    StderrPipe() {
        EXPECT_EQ(pipe(fds_), 0);
        saved_ = dup(STDERR_FILENO);
        dup2(fds_[1], STDERR_FILENO);
    }
    ~StderrPipe() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(fds_[0]);
        close(fds_[1]);
    }
    // Fills the pipe so that the next write to standard error blocks until Drain.
    void Fill() {
        const int flags = fcntl(fds_[1], F_GETFL);
        fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
        const std::string block(4096, '.');
        for (int i = 0; i < 1024 && write(fds_[1], block.data(), block.size()) > 0; ++i) {
        }
        fcntl(fds_[1], F_SETFL, flags);
    }
    // Reads until `line` has come through; returns what came from its first character on.
    std::string DrainUntil(const std::string& line) {
        std::string text;
        char buffer[4096];
        for (int i = 0; i < 4096 && text.find(line) == std::string::npos; ++i) {
            const ssize_t n = read(fds_[0], buffer, sizeof(buffer));
            if (n <= 0)
                break;
            text.append(buffer, static_cast<size_t>(n));
        }
        const size_t first = text.find(line.front());
        return first == std::string::npos ? "" : text.substr(first);
    }

  private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

constexpr const char* kNullLine = "Destination is a null pointer!! Abort.\r\n";

TEST(Base64Encode, NullDestinationIsRefusedAndFreesTheEncoder) {
    Bytes input = Pattern(20);
    const Bytes before = input;
    {
        TraceCapture capture;
        EXPECT_FALSE(Base64Encode(nullptr, input.data(), static_cast<int32_t>(input.size())));
        EXPECT_EQ(capture.stderrText(), kNullLine);
    }
    EXPECT_EQ(input, before);
    EXPECT_EQ(Encode(FromText("foo")), "Zm9v\r\n"); // would wait for ever if still claimed
}

// The refusal's debug line is written while the encoder is claimed: with standard error blocked,
// the first caller holds the claim for as long as the test likes, so the second must wait, and
// it polls in steps of 100 ms.
TEST(Base64Encode, CallerThatFindsTheEncoderBusyWaitsForIt) {
    using Clock = std::chrono::steady_clock;
    StderrPipe err;
    err.Fill();
    std::thread holder([] { Base64Encode(nullptr, nullptr, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // as a rule it holds by now

    std::atomic<bool> calling{false};
    std::atomic<bool> done{false};
    Clock::duration waited{};
    std::string text;
    std::thread waiter([&] {
        const Bytes input = FromText("foobar");
        char out[16] = {};
        calling = true;
        const Clock::time_point start = Clock::now();
        Base64Encode(out, input.data(), static_cast<int32_t>(input.size()));
        waited = Clock::now() - start;
        text = out;
        done = true;
    });
    while (!calling)
        std::this_thread::yield();
    // Give the waiter time to find the claim taken; the holder cannot let go meanwhile. The
    // holder may also not have claimed yet, in which case it waits for the waiter instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const bool waiterBlocked = !done;
    const std::string debug = err.DrainUntil(kNullLine);
    holder.join();
    waiter.join();

    EXPECT_NE(debug.find(kNullLine), std::string::npos);
    EXPECT_EQ(text, "Zm9vYmFy\r\n");
    if (waiterBlocked) {
        EXPECT_GE(waited, std::chrono::milliseconds(95)) << "no 100 ms poll";
    }
}

// Several threads encode different inputs many times at once; every text must be the one that
// its input gives alone, so the process-wide state is never shared between two encodings. The
// lengths differ in their remainder by 3 and by the 256-byte staging block, so a text finished
// with another encoding's state would show.
TEST(Base64Encode, ThreadsAtOnceEachGetTheirOwnText) {
    struct Case {
        int threads;
        size_t length; // of thread 0's input; thread i adds 7919 * i bytes
        int rounds;
    } const cases[] = {{.threads = 2, .length = 4000000, .rounds = 6},
                       {.threads = 4, .length = 1000000, .rounds = 6},
                       {.threads = 8, .length = 300000, .rounds = 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads");
        std::vector<Bytes> inputs;
        std::vector<std::string> alone;
        for (int i = 0; i < c.threads; ++i) {
            inputs.push_back(Pattern(c.length + 7919 * static_cast<size_t>(i), unsigned(i) + 1));
            alone.push_back(Encode(inputs.back()));
        }
        std::vector<std::atomic<int>> wrong(static_cast<size_t>(c.threads));
        std::atomic<int> ready{0};
        auto run = [&](int who) {
            ++ready;
            while (ready < c.threads)
                std::this_thread::yield();
            const Bytes& in = inputs[static_cast<size_t>(who)];
            std::vector<char> out(static_cast<size_t>(Base64EncodedSize(int32_t(in.size()))));
            for (int round = 0; round < c.rounds; ++round) {
                std::fill(out.begin(), out.end(), kSentinel);
                Base64Encode(out.data(), in.data(), static_cast<int32_t>(in.size()));
                if (std::string(out.data(), out.size() - 1) != alone[static_cast<size_t>(who)] ||
                    out.back() != '\0')
                    ++wrong[static_cast<size_t>(who)];
            }
        };
        std::vector<std::thread> threads;
        for (int i = 0; i < c.threads; ++i)
            threads.emplace_back(run, i);
        for (std::thread& t : threads)
            t.join();
        for (int i = 0; i < c.threads; ++i)
            EXPECT_EQ(wrong[static_cast<size_t>(i)], 0) << "thread " << i;
    }
}

} // namespace
