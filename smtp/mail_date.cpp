// The Date value of the header (RFC 5322, 3.3).
#include "smtp/phases.h"

const char* FormatMailDate() {
    static char date[1] = {0};
    return date;
}
