// Captures what the library writes to standard error (the debug output) and, optionally,
// standard output (the console) while the object lives.
#pragma once

#include "diag/trace.h"

#include <string>

namespace testing_support {

// The trace settings that tests compare lines under: no prefix (style 0x02), so that the lines
// stand as the library writes them, and only the zones in `zones`.
void TraceAsWritten(platform::DWORD zones = ZONE_ERROR);

class TraceCapture {
  public:
    explicit TraceCapture(bool alsoStdout = false);
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // What was written so far (the capture goes on).
    std::string stderrText() const;
    std::string stdoutText() const;

  private:
    int savedErr_ = -1;
    int savedOut_ = -1;
    std::string errFile_;
    std::string outFile_;
};

} // namespace testing_support
