/*
 * Widens ASCII device paths, passes them to SendStoredMails as an array of C-string pointers, and
 * hands back one outcome slot per path.
 */
#include "support/stored_mails.h"

#include "api/mail_internal.h"

namespace testing_support {

std::u16string Wide(const std::string& text) {
    return {text.begin(), text.end()};
}

std::vector<MailOutcome> DrainStoredMails(const std::vector<std::string>& names) {
    std::vector<std::u16string> wide;
    for (const std::string& name : names)
        wide.push_back(Wide(name));
    // Filled only once `wide` is complete: growing that vector can move its strings and leave
    // earlier c_str() pointers dangling.
    std::vector<const char16_t*> pointers;
    for (const std::u16string& name : wide)
        pointers.push_back(name.c_str());
    std::vector<MailOutcome> outcomes(names.size());
    SendStoredMails(pointers.data(), pointers.size(), false, outcomes.data());
    return outcomes;
}

} // namespace testing_support
