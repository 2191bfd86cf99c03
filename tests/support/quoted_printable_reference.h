// The quoted-printable encoder as it was first written: a byte at a time, its state through the
// caller's record. Kept for the tests only, as the oracle that the fast encoder must match byte for
// byte on every input and every split into pieces.
#pragma once

#include "encoding/quoted_printable.h"

namespace reference_qp {

inline constexpr char HEX[] = "0123456789ABCDEF";
// Characters on a line before a soft line break: the break's '=' takes the last of QP_LINE_MAX.
inline constexpr size_t SOFT_LINE_CONTENT = QP_LINE_MAX - 1;

class Writer {
  public:
    Writer(QuotedPrintableState& state, char* out) : s_(state), out_(out), start_(out) {}
    size_t written() const { return static_cast<size_t>(out_ - start_); }

    void HardBreak() {
        FlushBlank(true);
        Put("\r\n", 2);
        s_.column = 0;
    }

    // A byte that is not a line end.
    void Byte(unsigned char b) {
        if (b == ' ' || b == '\t') {
            // Rule 3: a blank is literal unless a line end follows, which is not known yet.
            FlushBlank(false);
            s_.pendingBlank = static_cast<char>(b);
            return;
        }
        FlushBlank(false);
        Token(b, Literal(b));
    }

    void FlushBlank(bool beforeLineEnd) {
        if (s_.pendingBlank == 0)
            return;
        const auto b = static_cast<unsigned char>(s_.pendingBlank);
        s_.pendingBlank = 0;
        Token(b, !beforeLineEnd);
    }

  private:
    // Rule 2: printable characters stand for themselves, except '=' and a leading '-'.
    bool Literal(unsigned char b) const {
        return b >= 33 && b <= 126 && b != '=' && !(b == '-' && s_.column == 0);
    }

    void Token(unsigned char b, bool literal) {
        const size_t width = literal ? 1 : 3;
        if (s_.column + width > SOFT_LINE_CONTENT) {
            Put("=\r\n", 3); // rule 5: a soft line break
            s_.column = 0;
            literal = literal && Literal(b);
        }
        if (literal) {
            *out_++ = static_cast<char>(b);
            s_.column += 1;
            return;
        }
        const char hex[3] = {'=', HEX[b >> 4], HEX[b & 0x0F]};
        Put(hex, 3);
        s_.column += 3;
    }

    void Put(const char* text, size_t length) {
        for (size_t i = 0; i < length; ++i)
            *out_++ = text[i];
    }

    QuotedPrintableState& s_;
    char* out_;
    char* const start_;
};

inline size_t Encode(QuotedPrintableState& state, std::string_view piece, std::span<char> out) {
    if (out.size() < QuotedPrintableMaxSize(piece.size()))
        return 0;
    Writer w(state, out.data());
    for (const char c : piece) {
        const bool lfOfCR = state.afterCR && c == '\n';
        state.afterCR = false;
        if (lfOfCR)
            continue;
        if (c == '\r' || c == '\n') {
            w.HardBreak();
            state.afterCR = c == '\r';
            continue;
        }
        w.Byte(static_cast<unsigned char>(c));
    }
    return w.written();
}

inline size_t Finish(QuotedPrintableState& state, std::span<char> out) {
    if (out.size() < QP_FINISH_MAX)
        return 0;
    Writer w(state, out.data());
    w.FlushBlank(true);
    const size_t written = w.written();
    state = QuotedPrintableState{};
    return written;
}

} // namespace reference_qp
