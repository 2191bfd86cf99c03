// The inner loops that Base64Encode can run, for the encoder, its tests, the fuzz target and the
// benchmarks. Every path writes the same text; they differ only in how many groups of three bytes
// one step of the loop turns into characters.
#pragma once

#include <cstdint>

enum class Base64Path : uint8_t {
    Scalar,     // a group at a time, on every processor; also the tail of the vector paths
    Ssse3,      // four groups (12 bytes in, 16 characters out) per step
    Avx2,       // eight groups (24 bytes in, 32 characters out) per step
    Avx512Vbmi, // sixteen groups (48 bytes in, 64 characters out) per step
    Neon,       // sixteen groups (48 bytes in, 64 characters out) per step, on AArch64
};

// Every path, of every processor: a build holds only its own processor's (x86: SSSE3, AVX2;
// AArch64: NEON), and the others are never available there.
inline constexpr Base64Path BASE64_PATHS[] = {Base64Path::Scalar, Base64Path::Ssse3,
                                              Base64Path::Avx2, Base64Path::Avx512Vbmi,
                                              Base64Path::Neon};

// "scalar", "ssse3", "avx2", "avx512vbmi" or "neon".
const char* Base64PathName(Base64Path path);

// True when this processor (and the system, for the AVX registers) runs `path`; always for Scalar.
bool Base64PathAvailable(Base64Path path);

// The fastest available path: the one that Base64Encode takes.
Base64Path Base64FastestPath();

// Base64Encode on `path`: the same claim, state, text and result. A path that is not available
// falls back to the fastest one that is below it, so a caller never runs an instruction the
// processor lacks.
bool Base64EncodeOnPath(Base64Path path, char* destination, const unsigned char* source,
                        int32_t length);
