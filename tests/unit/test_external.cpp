// Hardware commands and the power-on schedule, against the simulated driver and a serial line
// that is a FIFO (or "/dev/full") inside the sandbox.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/case_name.h"
#include "bios_journal.h"
#include "harness/inside.h"
#include "test_util.h"
#include "vlibc.h"

namespace {

// Written to the sandbox defaults file, this text sends commands down the serial line; tests that
// want the driver leave it out.
constexpr const char *kUart2Conf = "supportuart2=\"yes\"\n";

// Renders zero bytes the way the journal prints record data: one eight-digit group per four bytes,
// separated by spaces. For 132 bytes the loop runs at i = 0, 4, ..., 128, giving 33 groups; a
// count not divisible by four rounds up.
std::string Zeros(size_t bytes)
{
    std::string groups;
    for (size_t i = 0; i < bytes; i += 4)
        groups += (i > 0 ? " " : "") + std::string(8, '0');
    return groups;
}

// Everything in the FIFO so far.
std::string Drain(int fd)
{
    std::string content;
    char buffer[256];
    ssize_t length;
    // Stops at the first read that returns 0 or less; because callers open the FIFO non-blocking,
    // an empty FIFO ends the loop instead of waiting.
    while ((length = read(fd, buffer, sizeof(buffer))) > 0)
        content.append(buffer, static_cast<size_t>(length));
    return content;
}

// Only the first entry is filled, and every other entry stays zero; the UTC test relies on this
// when it checks entries[2].
POWER_ON_SCHEDULE Schedule(int count, int enabled, POWER_ON_ENTRY entry)
{
    POWER_ON_SCHEDULE schedule = {};
    schedule.count = count;
    schedule.enabled = enabled;
    schedule.entries[0] = entry;
    return schedule;
}

// The one hardware command sent after the schedule was stored.
void ExpectSwitchCommand(int code)
{
    const auto commands = biosjournal::Lines("BIOS_COMMAND");
    // Exactly one command line is required, so an extra or repeated command fails here instead of
    // passing on the first match.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(biosjournal::CommandCode(commands[0]), code);
}

} // namespace

TEST(BiosCommand, DriverGetsTheWholeRecordWithDataCutTo127Bytes)
{
    // Outside the sandbox the test builds one and hands itself over to run again inside, where
    // this check is false and the calls below reach the simulated driver.
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        sandbox::ExpectPassesInside(box);
        return;
    }
    // Worked record: the code 0x5700 prints as 00570000, low byte first in a four-byte group,
    // followed by 132 zero bytes. These are the four-byte length and 128 data bytes, so the record
    // is 136 bytes long.
    EXPECT_EQ(QUORBiosCommandSend(0x5700, 0, nullptr), 0);
    const std::string data(200, 'a');
    // The length field keeps the full 200 (c8000000), but only 127 data bytes follow, plus one
    // zero byte that fills the 128-byte data area.
    EXPECT_EQ(QUORBiosCommandSend(0x5207, 200, data.c_str()), 0);
    const auto lines = biosjournal::Lines("BIOS_COMMAND");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "BIOS_COMMAND /dev/quorbios 00570000 " + Zeros(132) + " -> 0");
    std::string cut;
    // 127 copies of 61, the hex of 'a', with a space before every fourth byte; the closing 00
    // completes the last group, giving 32 groups of four bytes.
    for (int i = 0; i < 127; ++i)
        cut += std::string(i > 0 && i % 4 == 0 ? " " : "") + "61";
    EXPECT_EQ(lines[1], "BIOS_COMMAND /dev/quorbios 07520000 c8000000 " + cut + "00 -> 0");
}

TEST(BiosCommand, DriverFaultIsTheResult)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        // The expectations below require only the first command to fail with EIO and the second to
        // succeed, so a driver fault is that call's result and does not persist.
        box.WriteFile("/sim/faults", "BIOS_COMMAND /dev/quorbios 1 EIO\n");
        sandbox::ExpectPassesInside(box);
        return;
    }
    EXPECT_EQ(QUORBiosCommandSend(0x5400, 0, nullptr), -1);
    EXPECT_EQ(QUORBiosCommandSend(0x5400, 0, nullptr), 0);
}

// Missing data is refused and a negative length sends nothing, on either road.
class BiosCommandArguments : public ::testing::TestWithParam<bool> {};

TEST_P(BiosCommandArguments, NothingIsSent)
{
    // The parameter picks the road: true adds the serial configuration. A FIFO stands at the
    // serial device either way, so any bytes that reach it show up when it is drained.
    const bool uart2 = GetParam();
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        if (uart2)
            box.WriteFile("/etc.defaults/rudorezi.conf", kUart2Conf);
        const std::string fifo = box.AddFifo("/dev/ttyS1");
        // Opened non-blocking before the inner run, so a writer inside the sandbox has a reader to
        // meet and Drain returns at once afterwards.
        int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        sandbox::ExpectPassesInside(box);
        EXPECT_EQ(Drain(reader), "");
        close(reader);
        return;
    }
    // A positive length with null data is refused with -1. A negative length returns 0, yet
    // neither the journal nor the FIFO receives anything.
    EXPECT_EQ(QUORBiosCommandSend(0x5700, 5, nullptr), -1);
    EXPECT_EQ(QUORBiosCommandSend(0x5700, -1, "data"), 0);
    EXPECT_EQ(testutil::ReadFile("/sim/journal"), "");
}

// Names the instances Driver for false and SerialLine for true.
INSTANTIATE_TEST_SUITE_P(Roads, BiosCommandArguments, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "SerialLine" : "Driver"; });

TEST(BiosCommand, SerialLineGetsTheTableBytesAt9600Baud)
{
    static int reader = -1;
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        box.WriteFile("/etc.defaults/rudorezi.conf", kUart2Conf);
        const std::string fifo = box.AddFifo("/dev/ttyS1");
        reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        sandbox::ExpectPassesInside(box);
        // The literal is split after the zero byte so that the following 3 is not taken into an
        // octal escape, and the explicit length 6 keeps the zero byte in the string.
        EXPECT_EQ(Drain(reader), std::string("LA3;\0" "3", 6));
        close(reader);
        return;
    }
    EXPECT_EQ(QUORBiosCommandSend(0x5207, 0, nullptr), 0);
    EXPECT_EQ(QUORBiosCommandSend(0x0905, 3, "xyz"), 0);
    EXPECT_EQ(QUORBiosCommandSend(0x1234, 0, nullptr), 0);
    const auto start = std::chrono::steady_clock::now();
    // The last command must take at least 1.2 seconds, measured on the monotonic steady clock.
    EXPECT_EQ(QUORBiosCommandSend(0x5301, 0, nullptr), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(1200000));
    const auto lines = biosjournal::Lines("SERIAL");
    // One SERIAL journal line per command, four in all; the first records the terminal flags the
    // line was set up with.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "SERIAL /dev/ttyS1 cflag=0x8bd lflag=0x0 -> 0");
    // With the serial road configured, nothing reaches the driver.
    EXPECT_TRUE(biosjournal::Lines("BIOS_COMMAND").empty());
}

// A serial line that cannot be opened, or that takes no bytes, fails with the errno logged.
struct SerialFailureCase {
    const char *name;
    bool full; // "/dev/full" at "/dev/ttyS1"; else nothing there
    // Text that the inner run must have left in the syslog; the number in parentheses is the errno
    // of the failed open or write.
    const char *logged;
};

class SerialLineFailure : public ::testing::TestWithParam<SerialFailureCase> {};

TEST_P(SerialLineFailure, IsMinusOneWithTheErrnoLogged)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        box.WriteFile("/etc.defaults/rudorezi.conf", kUart2Conf);
        if (GetParam().full)
            box.DevBind("/dev/full", "/dev/ttyS1");
        // Runs the test inside and returns the outcome instead of asserting, so this side can
        // check the exit status and search the captured syslog itself.
        auto run = sandbox::RunCurrentTestInside(box);
        EXPECT_EQ(run.exitStatus, 0) << run.out;
        EXPECT_TRUE(run.Logged(GetParam().logged)) << ::testing::PrintToString(run.syslog);
        return;
    }
    // Both cases fail the same way; only the logged message checked outside tells which failure
    // happened.
    EXPECT_EQ(QUORBiosCommandSend(0x5400, 0, nullptr), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SerialLineFailure,
    ::testing::Values(SerialFailureCase{"Absent", false, "open uart2 error, error=(2)"},
                      SerialFailureCase{"Full", true, "write to uart2 error, error=(28)"}),
    NameOfCase);

// Local times reach the driver in UTC, the weekday moving with the date.
struct ZoneCase {
    const char *name;
    const char *tz;
    // Fields are minute, hour and weekday mask, in that order, as the checks below read them and
    // as the bad-schedule cases name them.
    POWER_ON_ENTRY local;
    POWER_ON_ENTRY utc;
};

class PowerOnSchedule : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(PowerOnSchedule, ReachesTheDriverInUtcThenSwitchesOn)
{
    const ZoneCase &zone = GetParam();
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        box.SetEnv("TZ", zone.tz);
        sandbox::ExpectPassesInside(box);
        return;
    }
    POWER_ON_SCHEDULE schedule = Schedule(2, 1, zone.local);
    // Two identical entries, so the conversion must apply to every counted entry and not only the
    // first.
    schedule.entries[1] = zone.local;
    EXPECT_EQ(QUORExternalAutoPowerOnHwSet(&schedule), 0);
    const auto stored = biosjournal::Lines("BIOS_SCHEDULE");
    ASSERT_EQ(stored.size(), 1u);
    const POWER_ON_SCHEDULE record = biosjournal::Schedule(stored[0]);
    EXPECT_EQ(record.count, 2);
    EXPECT_EQ(record.enabled, 1);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(record.entries[i].hour, zone.utc.hour);
        EXPECT_EQ(record.entries[i].minute, zone.utc.minute);
        EXPECT_EQ(record.entries[i].weekdays, zone.utc.weekdays);
    }
    // Anything past count stays as Schedule left it, showing that entries beyond count are not
    // converted.
    EXPECT_EQ(record.entries[2].weekdays, 0); // only the entries counted
    // An enabled schedule is followed by command 0x5700; the disabled test expects 0x5701 instead.
    ExpectSwitchCommand(0x5700);
}

INSTANTIATE_TEST_SUITE_P(
    Zones, PowerOnSchedule,
    ::testing::Values(ZoneCase{"DaylightSavingTheDayBefore", "CET-1CEST,0/0,J365/25", {30, 0, 0x01}, {30, 22, 0x40}},
                      ZoneCase{"HalfHourSameDay", "IST-5:30", {10, 8, 0x05}, {40, 2, 0x05}},
                      ZoneCase{"WestTheDayAfter", "EST5", {15, 21, 0x40}, {15, 2, 0x01}}),
    NameOfCase);

TEST(PowerOnSchedule, DisabledGoesUnchangedAndSwitchesOff)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        box.SetEnv("TZ", "EST5");
        sandbox::ExpectPassesInside(box);
        return;
    }
    // With the schedule disabled, 21:15 under EST5 would cross midnight if converted, so a
    // byte-for-byte match shows that no conversion happens.
    POWER_ON_SCHEDULE schedule = Schedule(1, 0, {15, 21, 0x40});
    EXPECT_EQ(QUORExternalAutoPowerOnHwSet(&schedule), 0);
    const auto stored = biosjournal::Lines("BIOS_SCHEDULE");
    ASSERT_EQ(stored.size(), 1u);
    // The expected record is the raw bytes of the local struct, from its start to one past its
    // end.
    EXPECT_EQ(biosjournal::Record(stored[0]),
              std::vector<uint8_t>(reinterpret_cast<uint8_t *>(&schedule), reinterpret_cast<uint8_t *>(&schedule + 1)));
    ExpectSwitchCommand(0x5701);
}

// Schedules the record cannot hold or the controller cannot keep never reach the driver.
struct BadScheduleCase {
    const char *name;
    int count;
    int enabled;
    POWER_ON_ENTRY entry;
};

class BadSchedule : public ::testing::TestWithParam<BadScheduleCase> {};

TEST_P(BadSchedule, IsRefusedBeforeTheDriver)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        sandbox::ExpectPassesInside(box);
        return;
    }
    POWER_ON_SCHEDULE schedule = Schedule(GetParam().count, GetParam().enabled, GetParam().entry);
    // The error record is cleared first, so the bad-parameter code must come from this call.
    VLIBCErrorSet(0, "", 0);
    EXPECT_EQ(QUORExternalAutoPowerOnHwSet(&schedule), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    // An empty journal shows that the check happens before any driver call.
    EXPECT_EQ(testutil::ReadFile("/sim/journal"), "");
}

INSTANTIATE_TEST_SUITE_P(Schedules, BadSchedule,
                         ::testing::Values(BadScheduleCase{"Count101", 101, 1, {0, 0, 1}},
                                           BadScheduleCase{"CountNegative", -1, 0, {0, 0, 1}},
                                           BadScheduleCase{"Minute60", 1, 1, {60, 0, 1}},
                                           BadScheduleCase{"Hour24", 1, 1, {0, 24, 1}},
                                           BadScheduleCase{"EighthWeekday", 1, 1, {0, 0, 0x80}}),
                         NameOfCase);

TEST(PowerOnSchedule, NullIsABadParameter)
{
    // No sandbox is needed here, because the test expects the call to stop at the null check; the
    // recorded place is the function's path-like name.
    VLIBCErrorSet(0, "", 0);
    EXPECT_EQ(QUORExternalAutoPowerOnHwSet(nullptr), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_STREQ(VLIBCErrorGetFile(), "external/external_auto_power_on_hw_set");
}

TEST(PowerOnSchedule, RefusedByTheDriverSendsNoCommand)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        // The store fails with EIO, yet it is journaled once, and no switch command may follow a
        // refused store.
        box.WriteFile("/sim/faults", "BIOS_SCHEDULE * * EIO\n");
        sandbox::ExpectPassesInside(box);
        return;
    }
    POWER_ON_SCHEDULE schedule = Schedule(1, 1, {0, 12, 0x7F});
    EXPECT_EQ(QUORExternalAutoPowerOnHwSet(&schedule), -1);
    EXPECT_EQ(biosjournal::Lines("BIOS_SCHEDULE").size(), 1u);
    EXPECT_TRUE(biosjournal::Lines("BIOS_COMMAND").empty());
}
