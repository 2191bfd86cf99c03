// The drain of stored mail files as the drain tests call it: device paths given as ASCII text.
#pragma once

#include "diag/mail_outcome.h"

#include <string>
#include <vector>

namespace testing_support {

// A device path of ASCII characters as the library's wide text.
std::u16string Wide(const std::string& text);

// SendStoredMails over `names` (the files kept after their sends): each file's outcome, in order.
std::vector<MailOutcome> DrainStoredMails(const std::vector<std::string>& names);

} // namespace testing_support
