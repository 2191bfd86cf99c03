// Folding of header fields (RFC 5322, 2.2.3).
#include "encoding/header_fold.h"

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}
bool IsSeparator(char c) {
    return c == ';' || c == ',';
}

} // namespace

size_t FoldCut(std::string_view rest, size_t column, FoldAt rules) {
    if (column + rest.size() <= HEADER_LINE_TARGET)
        return rest.size();
    size_t lastWithinTarget = NO_FOLD;
    bool textSeen = false; // the line up to `i` holds more than blanks
    // Starting at 1 means a cut is never 0, so each one moves the caller forward.
    for (size_t i = 1; i < rest.size() && column + i <= MAIL_LINE_MAX; ++i) {
        textSeen = textSeen || !IsBlank(rest[i - 1]);
        const bool place = textSeen && (IsBlank(rest[i]) || (rules == FoldAt::BlanksAndSeparators &&
                                                             IsSeparator(rest[i - 1])));
        if (!place)
            continue;
        // Places come in rising order, so this is the first past the target: at column 70 with
        // places at 5 and 12, 82 exceeds 78 and 5 is returned.
        if (column + i > HEADER_LINE_TARGET)
            return lastWithinTarget != NO_FOLD ? lastWithinTarget : i;
        lastWithinTarget = i;
    }
    if (lastWithinTarget != NO_FOLD)
        return lastWithinTarget;
    // No place was found: at column 10, 988 bytes still go out whole, while 989 give NO_FOLD.
    return column + rest.size() <= MAIL_LINE_MAX ? rest.size() : NO_FOLD;
}
