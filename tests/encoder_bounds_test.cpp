// The text encoders read only the bytes they are given and write only the room they promise, from
// every offset of a buffer: each input ends where a page begins that no one may touch, and so
// does each output whose size is exact. A read or a write one byte past either end faults, on
// every processor the tests run on, under emulation too, where no sanitizer runs and an
// over-read of the heap would pass unseen; the odd offsets give every alignment of the word and
// vector loads, which the sanitizer build checks as well.
#include "encoding/base64.h"
#include "encoding/base64_decode.h"
#include "encoding/base64_lines.h"
#include "encoding/base64_paths.h"
#include "encoding/line_scan.h"
#include "encoding/quoted_printable.h"
#include "encoding/utf8.h"
#include "support/guard_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using testing_support::GuardedBytes;

namespace {

// Past three staging blocks of the base64 encoder (216 bytes each), several runs of every vector
// loop, and words of the census loop at every alignment.
constexpr size_t kLength = 700;

// Bytes that the encoders treat apart, in runs of several lengths: plain text, blanks before a
// line end, '=', CR, LF and CR LF, 8-bit bytes (some UTF-8, some not), zero.
std::vector<unsigned char> Mixed(size_t length) {
    static constexpr std::string_view pieces[] = {
        "Pump 7 reports a pressure of 3.2 bar",
        " \r\n",
        "a=b",
        "\t\n",
        "x\ry",
        "Gr\xc3\xbc\xc3\x9f"
        "e \xe2\x82\xac",
        "\xff\xfe",
        std::string_view("\0", 1),
        ".\r\n",
        "--NextPart",
        "                                                                    z",
    };
    std::vector<unsigned char> bytes;
    for (size_t i = 0; bytes.size() < length; ++i) {
        const std::string_view piece = pieces[i * 7 % std::size(pieces)];
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    bytes.resize(length);
    return bytes;
}

// The last `size` bytes of `source` copied to the end of `input`, where the guard page follows.
std::span<const unsigned char> AtGuard(const GuardedBytes& input,
                                       const std::vector<unsigned char>& source, size_t size) {
    const std::span<unsigned char> at = input.last(size);
    std::copy(source.end() - static_cast<std::ptrdiff_t>(size), source.end(), at.begin());
    return at;
}

std::string_view Text(std::span<const unsigned char> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::vector<Base64Path> AvailablePaths() {
    std::vector<Base64Path> paths;
    for (const Base64Path path : BASE64_PATHS)
        if (Base64PathAvailable(path))
            paths.push_back(path);
    return paths;
}

class EncoderBounds : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(input_.ok() && output_.ok()) << "no guard page could be mapped";
    }
    GuardedBytes input_{kLength};
    // The largest output: quoted-printable's bound for the whole input.
    GuardedBytes output_{QuotedPrintableMaxSize(kLength)};
};

// The inner loops of every path this processor runs, from every column of a line: exactly the
// groups' bytes in, exactly their text out.
TEST_F(EncoderBounds, Base64LoopsTouchOnlyTheirGroupsAndText) {
    const std::vector<unsigned char> source = Mixed(kLength);
    for (const Base64Path path : AvailablePaths()) {
        const Base64LinesLoop loop =
            path == Base64Path::Scalar ? Base64LinesScalar : Base64VectorLines(path);
        for (size_t size = 0; size <= kLength; size += 3) {
            const std::span<const unsigned char> in = AtGuard(input_, source, size);
            const auto groups = static_cast<int32_t>(size / 3);
            for (const int32_t column : {0, 4, 36, 68, BASE64_LINE_LENGTH}) {
                SCOPED_TRACE(std::string(Base64PathName(path)) + ", " + std::to_string(groups) +
                             " groups from column " + std::to_string(column));
                std::vector<char> want(static_cast<size_t>(6 * groups + 2));
                const Base64Text wantEnd =
                    Base64LinesScalar({want.data(), column}, in.data(), groups);
                const auto length = static_cast<size_t>(wantEnd.out - want.data());
                char* out = reinterpret_cast<char*>(output_.last(length).data());
                const Base64Text end = loop({out, column}, in.data(), groups);
                ASSERT_EQ(end.out, out + length);
                ASSERT_EQ(std::string_view(out, length), std::string_view(want.data(), length));
            }
        }
    }
}

// Whole encodings on every path, and the decoder of their text: every length in, the encoded
// size out to its last byte, the decoded bytes back into exactly their room.
TEST_F(EncoderBounds, Base64EncodingsAndTheDecoderStayInside) {
    const std::vector<unsigned char> source = Mixed(kLength);
    for (const Base64Path path : AvailablePaths()) {
        for (size_t size = 0; size <= kLength; ++size) {
            SCOPED_TRACE(std::string(Base64PathName(path)) + ", " + std::to_string(size) +
                         " bytes");
            const std::span<const unsigned char> in = AtGuard(input_, source, size);
            const auto encoded = static_cast<size_t>(Base64EncodedSize(static_cast<int32_t>(size)));
            char* out = reinterpret_cast<char*>(output_.last(encoded).data());
            ASSERT_TRUE(Base64EncodeOnPath(path, out, in.data(), static_cast<int32_t>(size)));
            ASSERT_EQ(out[encoded - 1], '\0');
            if (path != Base64Path::Scalar)
                continue;
            // The text without its line breaks and CR LF, at the guard, decoded into its room.
            std::string text(out, encoded - 3);
            std::erase(text, '\r');
            std::erase(text, '\n');
            const std::span<unsigned char> at = input_.last(text.size());
            std::memcpy(at.data(), text.data(), text.size());
            const std::span<unsigned char> room = output_.last(size);
            ASSERT_EQ(Base64Decode(Text(at), {reinterpret_cast<char*>(room.data()), room.size()}),
                      size == 0 ? 0 : size);
            ASSERT_TRUE(std::equal(room.begin(), room.end(),
                                   source.end() - static_cast<std::ptrdiff_t>(size)));
        }
    }
}

// Quoted-printable into the room its bound promises, then the end of the text into its own; the
// scans of the mail's first pass (lines, the census of 8-bit and zero bytes, UTF-8) over the same
// inputs.
TEST_F(EncoderBounds, TextEncodersAndScansStayInside) {
    const std::vector<unsigned char> source = Mixed(kLength);
    GuardedBytes finish(QP_FINISH_MAX);
    ASSERT_TRUE(finish.ok());
    uint64_t highBytes = 0;
    for (size_t size = 0; size <= kLength; ++size) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        const std::string_view in = Text(AtGuard(input_, source, size));
        for (const size_t column : {size_t{0}, size_t{70}}) {
            QuotedPrintableState state{.column = column};
            const std::span<unsigned char> room = output_.last(QuotedPrintableMaxSize(size));
            const size_t written = QuotedPrintableEncode(
                state, in, {reinterpret_cast<char*>(room.data()), room.size()});
            ASSERT_LE(written, room.size());
            const std::span<unsigned char> end = finish.last(QP_FINISH_MAX);
            ASSERT_LE(
                QuotedPrintableFinish(state, {reinterpret_cast<char*>(end.data()), end.size()}),
                QP_FINISH_MAX);
        }
        LineScan scan("--NextPart");
        LineScanFeed(scan, in);
        EXPECT_LE(scan.longest, size);
        TextCensus census;
        TextCensusFeed(census, in);
        EXPECT_EQ(census.bytes, size);
        EXPECT_EQ(census.high,
                  static_cast<uint64_t>(std::count_if(in.begin(), in.end(), [](char c) {
                      return static_cast<unsigned char>(c) >= 0x80;
                  })));
        highBytes += census.high;
        // A sequence cut by the end of the text is refused, never completed from past it.
        (void)IsValidUtf8(in);
        for (size_t at = 0; at < size; ++at)
            ASSERT_LE(Utf8SequenceLength(in, at), size - at);
    }
    EXPECT_GT(highBytes, 0u);
}

} // namespace
