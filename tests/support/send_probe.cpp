/*
 * Runs the send_probe program through a shell, gathers its standard output until the pipe closes
 * and checks its exit status.
 */
#include "support/send_probe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace testing_support {

std::string RunSendProbe(const std::string& settings) {
    const char* dir = std::getenv("SMTPMAIL_TEST_PROGRAMS");
    const std::string probe = std::string(dir != nullptr ? dir : SMTPMAIL_BINARY_DIR "/tests") +
                              "/send_probe '" + settings + "'";
    std::string out;
    FILE* child = popen(probe.c_str(), "r");
    char buffer[256];
    while (child != nullptr && std::fgets(buffer, sizeof buffer, child) != nullptr)
        out += buffer;
    // A failed popen counts as -1, so it fails the same check as a non-zero exit.
    EXPECT_EQ(child != nullptr ? pclose(child) : -1, 0) << out;
    return out;
}

} // namespace testing_support
