#include <time.h>

#include <cstddef>

#include "platform.h"
#include "quor_external.h"
#include "vlibc_fd.h"
#include "vlibc_internal.h"

static_assert(sizeof(POWER_ON_ENTRY) == 3);
static_assert(sizeof(POWER_ON_SCHEDULE) == 308 && offsetof(POWER_ON_SCHEDULE, entries) == 8);
static_assert(((QUOR_BIOS_IOC_POWER_ON_SCHEDULE >> 16) & 0x3FFF) == sizeof(POWER_ON_SCHEDULE));

namespace {

// Moves a weekday bit by one day: index 1 + i holds bit i, index i the day before, 2 + i the day after.
constexpr uint8_t kWeekdayRotation[] = {0x40, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x01};

constexpr int kMaxMinute = 59;
constexpr int kMaxHour = 23;
constexpr int kAllWeekdays = 0x7F;

bool EntryIsValid(const POWER_ON_ENTRY &entry)
{
    return entry.minute <= kMaxMinute && entry.hour <= kMaxHour && entry.weekdays <= kAllWeekdays;
}

// Entries beyond the record, or times the controller cannot hold, are refused before the
// driver sees anything.
bool ScheduleIsValid(const POWER_ON_SCHEDULE &schedule)
{
    if (schedule.count < 0 || schedule.count > QUOR_POWER_ON_MAX_ENTRIES)
        return false;
    if (schedule.enabled == 0)
        return true;
    for (int i = 0; i < schedule.count; ++i) {
        if (!EntryIsValid(schedule.entries[i]))
            return false;
    }
    return true;
}

// Seconds to add to local time to reach UTC, with the daylight saving in force now.
long LocalToUtcOffset()
{
    tzset();
    const time_t now = time(nullptr);
    struct tm local;
    long shift = 0;
    if (localtime_r(&now, &local) != nullptr && local.tm_isdst == 1) {
        local.tm_isdst = 0;
        shift = static_cast<long>(mktime(&local) - now);
    }
    return timezone - shift;
}

POWER_ON_ENTRY ToUtc(const POWER_ON_ENTRY &entry, long offset)
{
    const int offsetHours = static_cast<int>(offset / 3600);
    const int offsetMinutes = static_cast<int>((offset % 3600) / 60);
    const int minute = entry.minute + offsetMinutes;
    const int carry = minute < 0 ? -1 : (minute > kMaxMinute ? 1 : 0);
    const int hour = entry.hour + carry + offsetHours + 24;
    const int dayShift = hour / 24; // 0 the day before, 1 the same day, 2 the day after
    POWER_ON_ENTRY utc = {static_cast<uint8_t>((minute + 60) % 60), static_cast<uint8_t>(hour % 24), 0};
    for (int bit = 0; bit < 7; ++bit) {
        if (entry.weekdays & (1 << bit))
            utc.weekdays |= kWeekdayRotation[dayShift + bit];
    }
    return utc;
}

// What the driver receives: a copy, so that the request cannot write into the caller's record.
POWER_ON_SCHEDULE DriverRecord(const POWER_ON_SCHEDULE &schedule)
{
    if (schedule.enabled == 0)
        return schedule;
    POWER_ON_SCHEDULE utc = {};
    utc.count = schedule.count;
    utc.enabled = schedule.enabled;
    const long offset = LocalToUtcOffset();
    for (int i = 0; i < schedule.count; ++i)
        utc.entries[i] = ToUtc(schedule.entries[i], offset);
    return utc;
}

} // namespace

extern "C" int QUORExternalAutoPowerOnHwSet(const POWER_ON_SCHEDULE *schedule)
{
    if (schedule == nullptr || !ScheduleIsValid(*schedule)) {
        VLIBC_RECORD(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    VLIBCFd driver(QUORBiosOpen());
    if (driver.fd < 0)
        return -1;
    POWER_ON_SCHEDULE record = DriverRecord(*schedule);
    if (PlatBiosRequest(driver.fd, QUOR_BIOS_IOC_POWER_ON_SCHEDULE, &record) != 0)
        return -1;
    // Whether the switch command arrives is the controller's affair; the schedule is stored.
    QUORBiosCommandSend(schedule->enabled != 0 ? QUOR_HW_CMD_AUTO_POWER_ON_ENABLE : QUOR_HW_CMD_AUTO_POWER_ON_DISABLE,
                        0, nullptr);
    return 0;
}
