// The process-wide mail settings and their loader.
#include "settings/mail_settings.h"

MailSettingsRecord MailSettings{};

bool ReadIniSettings(const char*) { return false; }
