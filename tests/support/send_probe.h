// Runs tests/programs/send_probe, which sends one mail in a process of its own and tells which
// host libraries that process mapped, for the tests of what a mail loads.
#pragma once

#include <string>

namespace testing_support {

// The probe's output for the settings file `settings` (a device path); a failed start or a
// non-zero exit fails the calling test.
std::string RunSendProbe(const std::string& settings);

} // namespace testing_support
