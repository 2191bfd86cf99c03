// A MIME parameter value of any length and any bytes as RFC 2231 continuations: the form that a
// file name takes when it is not short printable ASCII.
#pragma once

#include "encoding/header_fold.h"

#include <cstddef>
#include <string_view>

// One line of sections: CR LF, then at most HEADER_LINE_TARGET characters, the TAB that begins it
// counted.
inline constexpr size_t PARAMETER_LINE_SIZE = 2 + HEADER_LINE_TARGET;

// Writes the parameter `name` with `value` in `charset` as extended parameters (RFC 2231, 3 and
// 4), each on a line of its own: name*=charset''text when one line holds it all, otherwise
// name*0*=charset''text; then name*1*=text; and so on. Each character stays whole in one section,
// since a reader decodes every section by itself; a UTF-8 sequence is one character, and so is
// any other byte. A byte that is not an attribute-char (RFC 2231, 7: printable ASCII but for the
// blank, the tspecials, '*', '\'' and '%') is written %XX. A line break in the value (CR LF, CR or
// LF) stands as one blank: a name holds none that a reader could keep.
class ParameterSections {
  public:
    // `name` and `charset` are short words (together at most 32 characters), so a line always
    // holds them with a character of the value.
    ParameterSections(std::string_view name, std::string_view value, std::string_view charset);
    bool done() const { return started_ && at_ == value_.size(); }
    // The next line into `out`, from its CR LF and TAB to its ';' when another follows; its length.
    size_t Next(char (&out)[PARAMETER_LINE_SIZE]);

  private:
    std::string_view name_;
    std::string_view value_;
    std::string_view charset_;
    bool single_ = false; // the whole value fits on one line: no section numbers
    bool started_ = false;
    size_t at_ = 0;
    size_t section_ = 0;
};
