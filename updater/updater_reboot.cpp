// The program standing in for "/sbin/reboot": a reboot becomes a power-off with an automatic
// power-on a minute or two later.
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "platform.h"
#include "updater.h"
#include "vlibc.h"

namespace {

constexpr const char *kReboot = "/sbin/reboot";
constexpr const char *kRebootBackup = "/sbin/reboot.bak";
constexpr const char *kPoweroff = "/sbin/poweroff";
constexpr const char *kHalt = "/sbin/halt";
constexpr const char *kTolmdPidFile = "/var/run/tolmd.pid";

// The driver's clock: read-write request of type 'K', number 5.
constexpr unsigned long kBiosIocGetTime = 0xC0074B05ul;
struct BIOS_TIME {
    uint8_t seconds;
    uint8_t minutes;
    uint8_t hours;
    uint8_t unused[4];
};
static_assert(sizeof(BIOS_TIME) == 7 && ((kBiosIocGetTime >> 16) & 0x3FFF) == sizeof(BIOS_TIME));

constexpr int kTolmdWaitRounds = 5;
constexpr unsigned kAfterKillSeconds = 3;
constexpr int kAllWeekdays = 0x7F;

bool Exists(const char *szPath) { return access(szPath, F_OK) == 0; }

bool IsInstalledSystem() { return Exists("/initrd"); }

// Runs a command line through the shell and logs szFailure (at the caller's line) when it fails:
// its exit status, 255 when the shell did not run or ended by a signal (UPDTShellStatus).
int RunShellLogged(const char *szFailure, int line, const char *szFormat, ...) __attribute__((format(printf, 3, 4)));
int RunShellLogged(const char *szFailure, int line, const char *szFormat, ...)
{
    char szCommand[4096];
    va_list args;
    va_start(args, szFormat);
    vsnprintf(szCommand, sizeof(szCommand), szFormat, args);
    va_end(args);
    const int status = UPDTShellStatus(szCommand);
    if (status != 0)
        syslog(LOG_ERR, "%s:%d %s", VLIBC_MODULE, line, szFailure);
    return status;
}

// Removes a file; one that is already gone counts as removed.
bool RemoveIfPresent(const char *szPath) { return unlink(szPath) == 0 || errno == ENOENT; }

// Gives the event daemon five seconds to end, then ends it.
void WaitForTolmd()
{
    const int pid = VLIBCProcPidFileRead(kTolmdPidFile);
    if (pid <= 0)
        return;
    for (int round = kTolmdWaitRounds; round > 0; --round) {
        if (!VLIBCProcIsAlive(pid))
            return;
        syslog(LOG_ERR, "%s:%d Waiting for tolmd terminatation --- %d", VLIBC_MODULE, __LINE__, round);
        sleep(1);
    }
    syslog(LOG_ERR, "%s:%d Send SIGKILL to Tolmd", VLIBC_MODULE, __LINE__);
    kill(pid, SIGKILL);
    sleep(kAfterKillSeconds);
}

// The driver's clock, which a network install has in place of the system's local time.
bool ReadDriverClock(struct tm *pNow)
{
    int fd = QUORBiosOpen();
    if (fd < 0) {
        syslog(LOG_ERR, "%s:%d Failed to get device.", VLIBC_MODULE, __LINE__);
        return false;
    }
    BIOS_TIME clock = {};
    int result = PlatBiosRequest(fd, kBiosIocGetTime, &clock);
    close(fd);
    if (result != 0) {
        syslog(LOG_ERR, "%s:%d Failed to get current time.", VLIBC_MODULE, __LINE__);
        return false;
    }
    pNow->tm_sec = clock.seconds;
    pNow->tm_min = clock.minutes;
    pNow->tm_hour = clock.hours;
    return true;
}

} // namespace

void UPDTNextPowerOnTime(int hours, int minutes, int seconds, int minutesAhead, int *pHour, int *pMinute)
{
    int minute = minutes + minutesAhead + (seconds > 29 ? 1 : 0);
    int hour = hours;
    if (minute > 59) {
        minute -= 60;
        if (++hour > 23)
            hour -= 24;
    }
    *pHour = hour;
    *pMinute = minute;
}

int UPDTSwapReboot(void)
{
    // A second swap would copy the program over the saved command and lose it.
    if (Exists(kRebootBackup)) {
        syslog(LOG_ERR, "%s:%d backup file already exists.", VLIBC_MODULE, __LINE__);
        return -1;
    }
    if (rename(kReboot, kRebootBackup) != 0) {
        syslog(LOG_ERR, "%s:%d failed to backup reboot binary.", VLIBC_MODULE, __LINE__);
        return -1;
    }
    if (IsInstalledSystem()) {
        if (unlink(kPoweroff) != 0) {
            syslog(LOG_ERR, "%s:%d failed to remove original poweroff.", VLIBC_MODULE, __LINE__);
            return -1;
        }
        if (unlink(kHalt) != 0) {
            syslog(LOG_ERR, "%s:%d failed to remove original halt.", VLIBC_MODULE, __LINE__);
            return -1;
        }
        if (int status = RunShellLogged("failed to create new poweroff.", __LINE__, "/bin/cp -af %s %s",
                                        kRebootBackup, kPoweroff);
            status != 0)
            return status;
        if (int status =
                RunShellLogged("failed to create new halt.", __LINE__, "/bin/cp -af %s %s", kRebootBackup, kHalt);
            status != 0)
            return status;
    }
    return RunShellLogged("failed to create new reboot.", __LINE__, "/bin/cp -af updater %s", kReboot);
}

int UPDTRestoreReboot(void)
{
    if (!Exists(kRebootBackup)) {
        syslog(LOG_ERR, "%s:%d backup file does not exist.", VLIBC_MODULE, __LINE__);
        return -1;
    }
    // What a swap that stopped half-way did not make yet counts as removed, so that it can be undone.
    if (!RemoveIfPresent(kReboot)) {
        syslog(LOG_ERR, "%s:%d failed to remove replaced reboot.", VLIBC_MODULE, __LINE__);
        return -1;
    }
    if (rename(kRebootBackup, kReboot) != 0) {
        syslog(LOG_ERR, "%s:%d failed to restore reboot binary.", VLIBC_MODULE, __LINE__);
        return -1;
    }
    if (!IsInstalledSystem())
        return 0;
    if (!RemoveIfPresent(kPoweroff)) {
        syslog(LOG_ERR, "%s:%d failed to remove replaced poweroff.", VLIBC_MODULE, __LINE__);
        return -1;
    }
    if (!RemoveIfPresent(kHalt)) {
        syslog(LOG_ERR, "%s:%d failed to remove replaced halt.", VLIBC_MODULE, __LINE__);
        return -1;
    }
    if (int status = RunShellLogged("failed to restore poweroff.", __LINE__, "/bin/ln -s %s %s", kReboot, kPoweroff);
        status != 0)
        return status;
    return RunShellLogged("failed to restore halt.", __LINE__, "/bin/ln -s %s %s", kReboot, kHalt);
}

int UPDTScheduleNextPowerOn(void)
{
    WaitForTolmd();
    struct tm now = {};
    int minutesAhead = 1;
    if (IsInstalledSystem()) {
        tzset();
        const time_t clock = time(nullptr);
        localtime_r(&clock, &now);
        minutesAhead = 2;
    } else if (!ReadDriverClock(&now)) {
        return -1;
    }
    int hour = 0;
    int minute = 0;
    UPDTNextPowerOnTime(now.tm_hour, now.tm_min, now.tm_sec, minutesAhead, &hour, &minute);
    POWER_ON_SCHEDULE schedule = {};
    schedule.count = 1;
    schedule.enabled = 1;
    schedule.entries[0] = {static_cast<uint8_t>(minute), static_cast<uint8_t>(hour), kAllWeekdays};
    if (QUORExternalAutoPowerOnHwSet(&schedule) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to set next power-on. please do it manually.", VLIBC_MODULE, __LINE__);
        return -1;
    }
    return 0;
}

int UPDTRunAsReboot(const char *szName)
{
    if (szName == nullptr) {
        syslog(LOG_ERR, "%s:%d Invalid parameter.", VLIBC_MODULE, __LINE__);
        return -1;
    }
    const char *szSlash = strrchr(szName, '/');
    if (strcmp(szSlash != nullptr ? szSlash + 1 : szName, "reboot") != 0)
        return 1;
    if (UPDTScheduleNextPowerOn() != 0)
        return 0;
    UPDTShellStatus(kPoweroff);
    return 0;
}
