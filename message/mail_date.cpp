// The Date value of the header: "Tue, 5 Mar 2024 09:07:03 +0100" (RFC 5322, 3.3).
#include "message/message.h"
#include "platform/time.h"
#include "platform/wide.h"

#include <array>
#include <span>
#include <string_view>

namespace {

constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A name from `table`; "???" for an index the platform should never give, rather than a read
// outside the table.
template <size_t N> const char* NameOf(const std::array<std::string_view, N>& table, size_t index) {
    return index < N ? table[index].data() : "???";
}

} // namespace

const char* FormatMailDate(char (&text)[MAIL_DATE_SIZE]) {
    platform::SYSTEMTIME now{};
    platform::GetLocalTime(&now);
    platform::TIME_ZONE_INFORMATION zone{};
    const platform::DWORD state = platform::GetTimeZoneInformation(&zone);

    // UTC = local time + bias, so the offset east of UTC is the negated bias. An offset of 0 is
    // written -0000, as the device always has.
    const long bias =
        static_cast<long>(zone.Bias) +
        (state == platform::TIME_ZONE_ID_DAYLIGHT ? zone.DaylightBias : zone.StandardBias);
    const char* sign = bias < 0 ? "+" : "-";
    const long magnitude = bias < 0 ? -bias : bias;

    platform::FormatNarrow(std::span<char>(text), "%s, %d %s %d %02d:%02d:%02d %s%02d%02d",
                           NameOf(kDayNames, now.wDayOfWeek), static_cast<int>(now.wDay),
                           NameOf(kMonthNames, static_cast<size_t>(now.wMonth) - 1),
                           static_cast<int>(now.wYear), static_cast<int>(now.wHour),
                           static_cast<int>(now.wMinute), static_cast<int>(now.wSecond), sign,
                           static_cast<int>(magnitude / 60), static_cast<int>(magnitude % 60));
    return text;
}
