// Fuzzes Base64Encode against a decoder written here, apart from the encoder, on each inner loop
// that the processor runs (scalar, SSSE3, AVX2).
//
// The input is the bytes to encode. On each path, the text goes into exactly Base64EncodedSize
// bytes between two guard regions. Checked: the text is the scalar path's; the guards are
// untouched; the text is Base64EncodedSize bytes with its zero byte; every line holds 1 to 72
// characters of the RFC 2045 alphabet and ends with CR LF (the empty input gives CR LF alone);
// padding stands only at the end; and decoding the text gives the input back.
#include "encoding/base64.h"
#include "encoding/base64_paths.h"
#include "tests/support/base64_alphabet.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr unsigned char kGuardByte = 0xA5;
constexpr size_t kGuardSize = 64;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "base64_fuzz: %s\n", what);
    std::abort();
}

// Checks the line layout and returns the characters without the line ends.
std::string Unfold(std::string_view text) {
    std::string chars;
    if (text == "\r\n")
        return chars;
    while (!text.empty()) {
        const size_t end = text.find("\r\n");
        if (end == std::string_view::npos)
            Fail("a line does not end with CR LF");
        if (end == 0)
            Fail("an empty line");
        if (end > static_cast<size_t>(BASE64_LINE_LENGTH))
            Fail("a line longer than 72 characters");
        const std::string_view line = text.substr(0, end);
        if (line.find_first_of("\r\n") != std::string_view::npos)
            Fail("a bare CR or LF inside a line");
        chars.append(line);
        text.remove_prefix(end + 2);
        if (!text.empty() && end != static_cast<size_t>(BASE64_LINE_LENGTH))
            Fail("a short line before the last");
    }
    return chars;
}

std::vector<unsigned char> Decode(const std::string& chars) {
    if (chars.size() % 4 != 0)
        Fail("the characters are not whole groups of four");
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i < chars.size(); i += 4) {
        const bool last = i + 4 == chars.size();
        const int pads = (chars[i + 3] == '=') + (chars[i + 2] == '=');
        if (pads > 0 && !last)
            Fail("padding before the last group");
        if (chars[i + 2] == '=' && chars[i + 3] != '=')
            Fail("padding in the middle of a group");
        int sextets[4];
        for (int k = 0; k < 4 - pads; ++k) {
            sextets[k] = testing_support::Base64Sextet(chars[i + k]);
            if (sextets[k] < 0)
                Fail("a character outside the alphabet");
        }
        for (int k = 4 - pads; k < 4; ++k)
            sextets[k] = 0;
        const uint32_t group = (sextets[0] << 18) | (sextets[1] << 12) | (sextets[2] << 6) |
                               static_cast<uint32_t>(sextets[3]);
        bytes.push_back(static_cast<unsigned char>(group >> 16));
        if (pads < 2)
            bytes.push_back(static_cast<unsigned char>(group >> 8));
        if (pads < 1)
            bytes.push_back(static_cast<unsigned char>(group));
        if ((pads == 1 && (group & 0xFF) != 0) || (pads == 2 && (group & 0xFFFF) != 0))
            Fail("bits beyond the input are not zero");
    }
    return bytes;
}

// Encodes `source` on `path` and checks the text; returns it.
std::string EncodeAndCheck(Base64Path path, const std::vector<unsigned char>& source) {
    const auto length = static_cast<int32_t>(source.size());
    const auto expected = static_cast<size_t>(Base64EncodedSize(length));
    std::vector<unsigned char> area(kGuardSize + expected + kGuardSize, kGuardByte);
    char* text = reinterpret_cast<char*>(area.data() + kGuardSize);
    if (!Base64EncodeOnPath(path, text, source.data(), length))
        Fail("Base64Encode refused a valid destination");

    for (size_t i = 0; i < kGuardSize; ++i)
        if (area[i] != kGuardByte || area[kGuardSize + expected + i] != kGuardByte)
            Fail("a guard region was written");
    if (text[expected - 1] != '\0')
        Fail("the text does not end with its zero byte at Base64EncodedSize");
    if (std::strlen(text) != expected - 1)
        Fail("a zero byte inside the text");
    const std::string_view got(text, expected - 1);
    if (Decode(Unfold(got)) != source)
        Fail("decoding the text does not give the input back");
    return std::string(got);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of its own, so that the encoder reads exactly `size` bytes of a heap block and any
    // read beyond them shows.
    const std::vector<unsigned char> source(data, data + size);
    const std::string scalar = EncodeAndCheck(Base64Path::Scalar, source);
    for (const Base64Path path : BASE64_PATHS) {
        if (path == Base64Path::Scalar || !Base64PathAvailable(path))
            continue;
        if (EncodeAndCheck(path, source) != scalar) {
            std::fprintf(stderr, "base64_fuzz: path %s\n", Base64PathName(path));
            Fail("a vector path's text differs from the scalar path's");
        }
    }
    return 0;
}
