// The simulated hardware driver: the time request answers from "/sim/bios-clock", and requests
// it does not know fail as the driver would.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "harness/inside.h"
#include "platform.h"
#include "test_util.h"

TEST(SimBios, TimeRequestAnswersFromTheClockFileUnknownRequestsFail)
{
    if (!sandbox::Inside()) {
        sandbox::Sandbox box;
        box.WriteFile("/sim/bios-clock", "23:05:59\n");
        box.WriteFile("/dev/other", "");
        box.AddDevice("/dev/other");
        sandbox::ExpectPassesInside(box);
        return;
    }
    // The box never creates "/dev/quorbios"; the simulated driver provides it.
    int fd = open("/dev/quorbios", O_RDWR);
    ASSERT_GE(fd, 0);
    // Byte 6 is a guard: the time request may fill only bytes 0 to 2, with the seconds, minutes
    // and hours of "23:05:59".
    unsigned char clock[7] = {0, 0, 0, 0, 0, 0, 0xAA};
    ASSERT_EQ(PlatBiosRequest(fd, 0xC0074B05ul, clock), 0);
    EXPECT_EQ(clock[0], 59);
    EXPECT_EQ(clock[1], 5);
    EXPECT_EQ(clock[2], 23);
    EXPECT_EQ(clock[6], 0xAA);
    errno = 0;
    // A request code the simulated driver does not know fails with ENOTTY.
    EXPECT_EQ(PlatBiosRequest(fd, 0xC0044B02ul, clock), -1);
    EXPECT_EQ(errno, ENOTTY);
    close(fd);
    int other = open("/dev/other", O_RDWR);
    ASSERT_GE(other, 0);
    // "/dev/other" is a device but not the BIOS one, so even the time request fails there.
    EXPECT_EQ(PlatBiosRequest(other, 0xC0074B05ul, clock), -1);
    EXPECT_EQ(errno, ENOTTY);
    close(other);
    // The journal has one line per request, in call order.
    EXPECT_EQ(testutil::ReadFile("/sim/journal"), "BIOS_TIME /dev/quorbios 00000000 0000aa -> 0\n"
                                                  "BIOS /dev/quorbios 0xc0044b02 -> -1 ENOTTY\n"
                                                  "BIOS /dev/other 0xc0074b05 -> -1 ENOTTY\n");
}
