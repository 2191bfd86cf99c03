// Captures what the library writes to standard error (the debug output) and, optionally,
// standard output (the console) while the object lives.
#pragma once

#include <string>

namespace testing_support {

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
