// Fuzzes Base64Decode, the reader of a server's SASL challenge, two ways. The input as a text: the
// decoder never writes past its buffer, and what it accepts is the input's own base64 (decoding,
// then encoding with the test's encoder, gives the text back, but for the unused bits of the last
// group). The input as bytes: their base64 text decodes back to them, into a buffer of exactly
// their size.
#include "encoding/base64_decode.h"
#include "tests/support/base64_alphabet.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "base64_decode_fuzz: %s\n", what);
    std::abort();
}

constexpr unsigned char kGuardByte = 0xA5;
constexpr size_t kGuardSize = 16;

// Decodes into exactly `room` bytes between guards; the result or BASE64_INVALID.
size_t DecodeGuarded(std::string_view text, size_t room, std::string& out) {
    std::vector<char> buffer(room + 2 * kGuardSize, static_cast<char>(kGuardByte));
    const size_t length = Base64Decode(text, std::span<char>(buffer.data() + kGuardSize, room));
    for (size_t i = 0; i < kGuardSize; ++i)
        if (static_cast<unsigned char>(buffer[i]) != kGuardByte ||
            static_cast<unsigned char>(buffer[kGuardSize + room + i]) != kGuardByte)
            Fail("a guard byte was written");
    if (length != BASE64_INVALID) {
        if (length > room)
            Fail("a length beyond the buffer");
        out.assign(buffer.data() + kGuardSize, length);
    }
    return length;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string decoded;
    const size_t room = size % 64; // small buffers too, so that the bound is tested
    if (DecodeGuarded(input, room, decoded) != BASE64_INVALID) {
        const std::string again = testing_support::Base64(decoded);
        if (again.size() != input.size())
            Fail("an accepted text of another length than the bytes' base64");
        // The last group may carry bits that the decoder drops; every other character is exact.
        const size_t exact = input.size() >= 4 ? input.size() - 4 : 0;
        if (again.compare(0, exact, input.substr(0, exact)) != 0)
            Fail("an accepted text that is not the bytes' base64");
    }
    const std::string text = testing_support::Base64(input);
    std::string back;
    if (DecodeGuarded(text, size, back) != size || back != input)
        Fail("the base64 of the input does not decode back to it");
    if (size > 0 && DecodeGuarded(text, size - 1, back) != BASE64_INVALID)
        Fail("a result that does not fit was not refused");
    return 0;
}
