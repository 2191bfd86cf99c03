// Microbenchmarks of the loops that every byte of a mail passes: the base64 encoder, the
// quoted-printable encoder and the mail data writer.
//
// Base64Encode is measured on one attachment chunk (1026 bytes) and on 1 MiB, beside a plain
// table-driven encoder written here as the baseline; before any timing, both encoders' outputs are
// compared for equality, on every inner loop the processor runs, and the program fails when they
// differ. Base64Speedup times the two encoders in turn on the same 1 MiB, call by call, and
// reports the ratio of their times as its counter "speedup", so that the noise of a shared
// machine falls on both alike. Base64Path/NAME is Base64Encode on one inner loop.
//
// QuotedPrintable is the encoder on 1 MiB of prose in long lines, in chunk-sized pieces;
// QuotedPrintableByteAtATime the encoder it replaced (tests/support), whose text it must equal
// before any timing; QuotedPrintableSpeedup times the two in turn, as Base64Speedup does.
// QuotedPrintableCount is the count of the same text (what a mail's size takes of it), in blocks
// of the first pass's size; before any timing it must give the encoder's length.
//
// TextCensus is the count of a type-0 attachment's bytes in the first pass, in blocks of the
// pass's size (64 chunks), over 1 MiB of ASCII, of German prose in UTF-8 (a few 8-bit letters), of
// Cyrillic in UTF-8 (nearly every byte 8-bit) and of German in ISO-8859-1: the UTF-8 judgement of
// the charset label runs only over blocks that hold 8-bit bytes, and stops at the first byte that
// is not UTF-8.
//
// The mail data writer (BeginMail / MailDataPut / MailDataEnd) is measured over 1 MiB of text
// with many short lines, put in 1026-byte pieces as the type-0 attachment loop puts them, and sent
// for real: through send2smtp on a loopback socket to a thread of this program that reads and
// drops. Beside it, the same bytes sent in pieces of the writer's stage size without any transform
// (send2smtp alone) give the cost of the sends, so the ratio of the two is the transform's share.
#include "discard_peer.h"
#include "encoding/base64.h"
#include "encoding/base64_paths.h"
#include "encoding/line_scan.h"
#include "encoding/quoted_printable.h"
#include "message/mail_sink.h"
#include "platform/winsock.h"
#include "smtp/session.h"
#include "tests/support/quoted_printable_reference.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int32_t kChunk = 1026;
constexpr int32_t kMiB = 1 << 20;

// ---- the baseline encoder -------------------------------------------------------------------

// The textbook encoder: one table look-up per character, a line break before a group that would
// start past column 72, CR LF and a zero byte at the end. The same text as Base64Encode.
int32_t PlainBase64(char* out, const unsigned char* in, int32_t length) {
    static constexpr char kTable[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char* o = out;
    int column = 0;
    int32_t i = 0;
    for (; i + 3 <= length; i += 3) {
        if (column == BASE64_LINE_LENGTH) {
            *o++ = '\r';
            *o++ = '\n';
            column = 0;
        }
        const unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | in[i + 2];
        *o++ = kTable[v >> 18];
        *o++ = kTable[(v >> 12) & 0x3F];
        *o++ = kTable[(v >> 6) & 0x3F];
        *o++ = kTable[v & 0x3F];
        column += 4;
    }
    if (i < length) {
        if (column == BASE64_LINE_LENGTH) {
            *o++ = '\r';
            *o++ = '\n';
        }
        const unsigned b1 = i + 1 < length ? in[i + 1] : 0;
        const unsigned v = (unsigned{in[i]} << 16) | (b1 << 8);
        *o++ = kTable[v >> 18];
        *o++ = kTable[(v >> 12) & 0x3F];
        *o++ = i + 1 < length ? kTable[(v >> 6) & 0x3F] : '=';
        *o++ = '=';
    }
    *o++ = '\r';
    *o++ = '\n';
    *o++ = '\0';
    return static_cast<int32_t>(o - out);
}

std::vector<unsigned char> RandomBytes(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<unsigned char> bytes(count);
    for (unsigned char& b : bytes)
        b = static_cast<unsigned char>(random());
    return bytes;
}

// Both encoders on the benchmark's sizes and on the lengths around a group and a line.
bool EncodersAgree() {
    for (const int32_t length : {0, 1, 2, 3, 4, 53, 54, 55, 56, 183, 184, kChunk, kMiB}) {
        const std::vector<unsigned char> input = RandomBytes(static_cast<size_t>(length), 7);
        const size_t size = static_cast<size_t>(Base64EncodedSize(length));
        std::vector<char> want(size + 1, '#');
        const int32_t written = PlainBase64(want.data(), input.data(), length);
        for (const Base64Path path : BASE64_PATHS) {
            if (!Base64PathAvailable(path))
                continue;
            std::vector<char> got(size + 1, '#');
            Base64EncodeOnPath(path, got.data(), input.data(), length);
            if (static_cast<size_t>(written) != size || got != want) {
                std::fprintf(stderr,
                             "micro: Base64Encode (%s) and the baseline differ for %d bytes\n",
                             Base64PathName(path), length);
                return false;
            }
        }
    }
    return true;
}

template <bool kLibrary> void BM_Base64(benchmark::State& state) {
    const int32_t length = static_cast<int32_t>(state.range(0));
    const std::vector<unsigned char> input = RandomBytes(static_cast<size_t>(length), 1);
    std::vector<char> output(static_cast<size_t>(Base64EncodedSize(length)));
    for (auto _ : state) {
        if constexpr (kLibrary)
            Base64Encode(output.data(), input.data(), length);
        else
            PlainBase64(output.data(), input.data(), length);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}
BENCHMARK(BM_Base64<true>)->Name("Base64Encode")->Arg(kChunk)->Arg(kMiB);
BENCHMARK(BM_Base64<false>)->Name("PlainBase64")->Arg(kChunk)->Arg(kMiB);

void BM_Base64Speedup(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const int32_t length = static_cast<int32_t>(state.range(0));
    const std::vector<unsigned char> input = RandomBytes(static_cast<size_t>(length), 1);
    std::vector<char> output(static_cast<size_t>(Base64EncodedSize(length)));
    Clock::duration library{};
    Clock::duration plain{};
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        Base64Encode(output.data(), input.data(), length);
        benchmark::ClobberMemory();
        const Clock::time_point middle = Clock::now();
        PlainBase64(output.data(), input.data(), length);
        benchmark::ClobberMemory();
        library += middle - start;
        plain += Clock::now() - middle;
    }
    state.counters["speedup"] = std::chrono::duration<double>(plain).count() /
                                std::chrono::duration<double>(library).count();
}
BENCHMARK(BM_Base64Speedup)->Name("Base64Speedup")->Arg(kMiB);

void BM_Base64Path(benchmark::State& state, Base64Path path) {
    const int32_t length = kMiB;
    const std::vector<unsigned char> input = RandomBytes(static_cast<size_t>(length), 1);
    std::vector<char> output(static_cast<size_t>(Base64EncodedSize(length)));
    for (auto _ : state) {
        Base64EncodeOnPath(path, output.data(), input.data(), length);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

// Base64Path/NAME for each inner loop this processor runs, 1 MiB each.
void RegisterPathBenchmarks() {
    for (const Base64Path path : BASE64_PATHS)
        if (Base64PathAvailable(path))
            benchmark::RegisterBenchmark(
                (std::string("Base64Path/") + Base64PathName(path)).c_str(), BM_Base64Path, path);
}

// ---- quoted-printable ------------------------------------------------------------------------

// About 1 MiB of prose in lines of 1,000 to 3,000 characters (words of 1 to 10 letters, one in
// fifty with an 8-bit letter, one in two hundred with '='), ended by LF: the text that a type-0
// attachment with long lines sends quoted-printable.
std::string LongLines() {
    std::mt19937 random(5);
    std::string text;
    text.reserve(kMiB + 4096);
    while (text.size() < static_cast<size_t>(kMiB)) {
        const size_t line = 1000 + random() % 2000;
        for (size_t column = 0; column < line;) {
            const size_t word = 1 + random() % 10;
            for (size_t i = 0; i < word; ++i)
                text += static_cast<char>('a' + random() % 26);
            if (random() % 50 == 0)
                text += "\xC3\xA9";
            if (random() % 200 == 0)
                text += '=';
            text += ' ';
            column += word + 1;
        }
        text += "\n";
    }
    return text;
}

// The text put in pieces of one attachment chunk, as the body puts it; `reference` is the
// byte-at-a-time encoder that the library's replaced, the baseline of the speedup.
template <bool kReference>
size_t EncodeQp(std::string_view text, std::vector<char>& out, std::vector<char>& piece) {
    QuotedPrintableState qp;
    size_t total = 0;
    for (size_t at = 0; at < text.size(); at += kChunk) {
        const std::string_view part = text.substr(at, kChunk);
        const size_t n = kReference ? reference_qp::Encode(qp, part, piece)
                                    : QuotedPrintableEncode(qp, part, piece);
        std::memcpy(out.data() + total, piece.data(), n);
        total += n;
    }
    return total;
}

// The text counted in blocks of the first pass's size, as a mail's size counts it.
size_t CountQp(std::string_view text) {
    constexpr size_t kBlock = 64 * kChunk;
    QuotedPrintableState qp;
    size_t total = 0;
    for (size_t at = 0; at < text.size(); at += kBlock)
        total += QuotedPrintableCount(qp, text.substr(at, kBlock));
    return total;
}

bool QuotedPrintableAgrees() {
    const std::string text = LongLines();
    std::vector<char> piece(QuotedPrintableMaxSize(kChunk));
    std::vector<char> got(QuotedPrintableMaxSize(text.size()));
    std::vector<char> want(got.size());
    const size_t n = EncodeQp<false>(text, got, piece);
    if (n != EncodeQp<true>(text, want, piece) ||
        !std::equal(got.begin(), got.begin() + n, want.begin())) {
        std::fprintf(stderr, "micro: the quoted-printable encoders differ\n");
        return false;
    }
    if (CountQp(text) != n) {
        std::fprintf(stderr, "micro: the quoted-printable count differs from the encoder\n");
        return false;
    }
    return true;
}

void BM_QuotedPrintableCount(benchmark::State& state) {
    const std::string text = LongLines();
    for (auto _ : state)
        benchmark::DoNotOptimize(CountQp(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_QuotedPrintableCount)->Name("QuotedPrintableCount");

template <bool kReference> void BM_QuotedPrintable(benchmark::State& state) {
    const std::string text = LongLines();
    std::vector<char> piece(QuotedPrintableMaxSize(kChunk));
    std::vector<char> out(QuotedPrintableMaxSize(text.size()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(EncodeQp<kReference>(text, out, piece));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_QuotedPrintable<false>)->Name("QuotedPrintable");
BENCHMARK(BM_QuotedPrintable<true>)->Name("QuotedPrintableByteAtATime");

void BM_QuotedPrintableSpeedup(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const std::string text = LongLines();
    std::vector<char> piece(QuotedPrintableMaxSize(kChunk));
    std::vector<char> out(QuotedPrintableMaxSize(text.size()));
    Clock::duration library{};
    Clock::duration reference{};
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        benchmark::DoNotOptimize(EncodeQp<false>(text, out, piece));
        const Clock::time_point middle = Clock::now();
        benchmark::DoNotOptimize(EncodeQp<true>(text, out, piece));
        library += middle - start;
        reference += Clock::now() - middle;
    }
    state.counters["speedup"] = std::chrono::duration<double>(reference).count() /
                                std::chrono::duration<double>(library).count();
}
BENCHMARK(BM_QuotedPrintableSpeedup)->Name("QuotedPrintableSpeedup");

// ---- the first pass's census of a text attachment --------------------------------------------

std::string CensusText(int64_t kind) {
    const char* const words[] = {
        "Pumpe sieben meldet Druck ",
        "Gr\xC3\xBC\xC3\x9F"
        "e aus der K\xC3\xA4serei ",
        "\xD0\x94\xD0\xB0\xD0\xB2\xD0\xBB\xD0\xB5\xD0\xBD\xD0\xB8\xD0\xB5 ",
        "Gr\xFC\xDF"
        "e aus der K\xE4serei "};
    std::string text;
    while (text.size() < static_cast<size_t>(kMiB))
        text += words[kind];
    text.resize(kMiB);
    return text;
}

void BM_TextCensus(benchmark::State& state) {
    const std::string text = CensusText(state.range(0));
    constexpr size_t kBlock = 64 * kChunk;
    for (auto _ : state) {
        TextCensus census;
        for (size_t at = 0; at < text.size(); at += kBlock)
            TextCensusFeed(census, std::string_view(text).substr(at, kBlock));
        benchmark::DoNotOptimize(census);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TextCensus)->Name("TextCensus")->ArgName("text")->DenseRange(0, 3);

// ---- the mail data writer -------------------------------------------------------------------

// The session's socket, connected to the discard peer.
bool ConnectToDiscardPeer() {
    const uint16_t port = StartDiscardPeer();
    platform::WSADATA data{};
    if (port == 0 || platform::WSAStartup(platform::MAKEWORD(2, 2), &data) != 0)
        return false;
    SmtpSession.Connection.Socket =
        platform::socket(platform::AF_INET, platform::SOCK_STREAM, platform::IPPROTO_TCP);
    platform::sockaddr_in peer{};
    peer.sin_family = platform::AF_INET;
    peer.sin_port = port;
    peer.sin_addr.s_addr = platform::inet_addr("127.0.0.1");
    return SmtpSession.Connection.Socket != platform::INVALID_SOCKET &&
           platform::connect(SmtpSession.Connection.Socket, &peer, sizeof peer) == 0;
}

// About 1 MiB of text in lines of 0 to 39 characters, one in twenty beginning with a dot, ended
// by CR LF (state.range(0) == 0) or by a bare LF as a host text file has them (1).
std::string ShortLines(bool bareLF) {
    std::mt19937 random(3);
    std::string text;
    text.reserve(kMiB + 64);
    while (text.size() < static_cast<size_t>(kMiB)) {
        const size_t length = random() % 40;
        for (size_t i = 0; i < length; ++i)
            text += static_cast<char>('a' + random() % 26);
        if (length > 0 && random() % 20 == 0)
            text[text.size() - length] = '.';
        text += bareLF ? "\n" : "\r\n";
    }
    return text;
}

void BM_MailDataWriter(benchmark::State& state) {
    const std::string text = ShortLines(state.range(0) != 0);
    for (auto _ : state) {
        BeginMail(SmtpSession);
        bool sent = true;
        for (size_t at = 0; at < text.size(); at += kChunk)
            sent =
                sent && SinkPut(SmtpSession.Mail.Data, std::string_view(text).substr(at, kChunk));
        if (!sent || !SinkEnd(SmtpSession.Mail.Data, DATA_TERMINATOR)) {
            state.SkipWithError("a send to the discard peer failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MailDataWriter)->Name("MailDataWriter")->ArgName("bareLF")->Arg(0)->Arg(1);

// The sends alone: the same bytes in pieces of the writer's stage (SMTP_BUFFER_SIZE - 1), each
// marked as followed by more but the last, through send2smtp, with no transform.
void BM_SendsAlone(benchmark::State& state) {
    const std::string text = ShortLines(state.range(0) != 0);
    constexpr size_t kStage = SMTP_BUFFER_SIZE - 1;
    for (auto _ : state) {
        bool sent = true;
        for (size_t at = 0; at < text.size() && sent; at += kStage) {
            const size_t length = std::min(kStage, text.size() - at);
            sent = send2smtp(SmtpSession.Connection, text.data() + at, static_cast<int32_t>(length),
                             Wait::DataBlock, at + length < text.size());
        }
        if (!sent) {
            state.SkipWithError("a send to the discard peer failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SendsAlone)->Name("SendsAlone")->ArgName("bareLF")->Arg(0)->Arg(1);

} // namespace

int main(int argc, char** argv) {
    RegisterPathBenchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 64;
    if (!EncodersAgree() || !QuotedPrintableAgrees())
        return 1;
    std::fprintf(stderr, "micro: Base64Encode and the baseline give equal text\n");
    if (!ConnectToDiscardPeer()) {
        std::fprintf(stderr, "micro: cannot connect to the discard peer\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CloseSession(SmtpSession);
    JoinDiscardPeer();
    return 0;
}
