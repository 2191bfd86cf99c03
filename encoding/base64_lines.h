// The inner loops of the base64 encoder: whole groups of three bytes into lines of characters of
// the RFC 4648 alphabet. The vector ones are compiled for their own instruction set alone, so the
// rest of the library keeps the default flags; the caller checks that the processor has it.
#pragma once

#include "encoding/base64.h"
#include "encoding/base64_paths.h"

#include <cstddef>
#include <cstdint>

// Where the next character goes and how many stand on its line already.
struct Base64Text {
    char* out;
    int32_t column;
};

// A line break before a group that would pass the end of the line: written only before a further
// character, so the text never ends in an empty line.
inline void BreakIfFull(Base64Text& at) {
    if (at.column < BASE64_LINE_LENGTH)
        return;
    *at.out++ = '\r';
    *at.out++ = '\n';
    at.column = 0;
}

// Past a piece of `count` groups of the `groups` at `in`.
inline void Advance(Base64Text& at, const unsigned char*& in, int32_t& groups, int32_t count) {
    in += 3 * static_cast<std::ptrdiff_t>(count);
    groups -= count;
    at.out += 4 * static_cast<std::ptrdiff_t>(count);
    at.column += 4 * count;
}

// Write the text of `groups` whole groups at `in` from `at` on, reading exactly the `3 * groups`
// bytes at `in`: a CR LF before a group that would pass column BASE64_LINE_LENGTH, none after
// the last. Return where the text ends. The same text on every path.
Base64Text Base64LinesScalar(Base64Text at, const unsigned char* in, int32_t groups);
Base64Text Base64LinesSsse3(Base64Text at, const unsigned char* in, int32_t groups);
Base64Text Base64LinesAvx2(Base64Text at, const unsigned char* in, int32_t groups);
Base64Text Base64LinesAvx512Vbmi(Base64Text at, const unsigned char* in, int32_t groups);
Base64Text Base64LinesNeon(Base64Text at, const unsigned char* in, int32_t groups);
using Base64LinesLoop = Base64Text (*)(Base64Text at, const unsigned char* in, int32_t groups);

// Writes the `4 * groups` characters of `groups` groups at `in`, a group at a time, without line
// breaks: the scalar loop, and the vector loops' own for pieces of a line too short for them.
void Base64GroupsScalar(char* out, const unsigned char* in, int32_t groups);

// The inner loop of the vector path `path` when this build holds it (its processor's loops only:
// base64_vector.cpp on x86, base64_neon.cpp elsewhere) and the processor and the system run it;
// nullptr otherwise, and for Scalar.
Base64LinesLoop Base64VectorLines(Base64Path path);
