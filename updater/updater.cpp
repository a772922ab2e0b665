// Entry point of the update program: start queries, options, mode choice and result code.
#include <ctype.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "updater.h"
#include "vlibc.h"

namespace {

constexpr const char *kOptions = "hgxspv:ir:d:a:f:b:k:l:";
constexpr const char *kNcqScript = "/usr/quor/etc/rc.d/J30DisableNCQ.sh";

constexpr const char *kUsageLines[] = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to QuorUpgrade.tar, default to mv hda1.tgz to QuorUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
};

// Options of one invocation, kept for the chosen mode.
struct UpdtOptions {
    bool usage = false;
    bool decompress = false;    // -x
    bool finalLetterS = false;  // -s
    bool migration = false;     // -i
    bool smallUpdate = false;   // -r
    bool diskCheck = false;     // -d
    bool recoveryCheck = false; // -a
    char szRecoveryRoot[32] = "";
    bool preCheck = false;      // -p
    bool preHook = false;       // -k pre
    bool postHook = false;      // -k post
    int bootPartitions = 0;     // the device's answer at start: dedicated boot partitions
};

void PrintUsage()
{
    puts("Quor operating-system updater");
    puts("Installs an unpacked update patch on this device.");
    for (const char *szLine : kUsageLines)
        puts(szLine);
}

int OptionError(int option)
{
    syslog(LOG_ERR, "%s:%d updater: invalid option [%c]", VLIBC_MODULE, __LINE__, option);
    UPDTSetLastProgress('A', kOptionErrorProgress);
    return UPDT_ERR_OPTION;
}

// A control character (a newline, an escape) in a path would let the command line forge a line
// of the system log wherever the path is logged.
bool HoldsControlCharacter(const char *szText)
{
    for (; *szText != '\0'; ++szText) {
        if (iscntrl(static_cast<unsigned char>(*szText)))
            return true;
    }
    return false;
}

// Copies an option's path argument; an empty one (when refused), one longer than the buffer or
// one holding a control character is an error rather than a cut path that names some other
// place or a path that writes its own log lines.
bool CopyPathArgument(char *szDest, size_t cbDest, const char *szArg, bool allowEmpty)
{
    size_t length = strlen(szArg);
    if (length >= cbDest || (length == 0 && !allowEmpty) || HoldsControlCharacter(szArg))
        return false;
    memcpy(szDest, szArg, length + 1);
    return true;
}

void CopyCut(char *szDest, size_t cbDest, const char *szArg)
{
    snprintf(szDest, cbDest, "%s", szArg);
}

// Parses the command line into opts and the process-wide state. Returns 0 to go on, 1 when
// the usage was printed, or the option error's result code.
int ParseOptions(int argc, char **argv, UpdtOptions &opts)
{
    int option;
    while ((option = getopt(argc, argv, kOptions)) != -1) {
        switch (option) {
        case 'h':
            PrintUsage();
            return 1;
        case 'g':
            gGroupUpdate = 1;
            if (gEmmcBoot)
                CopyCut(gszVolume, sizeof(gszVolume), "/tmp");
            break;
        case 'x':
            opts.decompress = true;
            break;
        case 's':
            opts.finalLetterS = true;
            break;
        case 'p':
            opts.preCheck = true;
            // Too long for its buffer it stays empty: a cut path would name another patch.
            if (!CopyPathArgument(gszUpdaterPath, sizeof(gszUpdaterPath), argv[0] != nullptr ? argv[0] : "", true))
                gszUpdaterPath[0] = '\0';
            break;
        case 'v':
        case 'r':
            if (!CopyPathArgument(gszVolume, sizeof(gszVolume), optarg, false))
                return OptionError(option);
            opts.smallUpdate = opts.smallUpdate || option == 'r';
            break;
        case 'i':
            opts.migration = true;
            break;
        case 'd':
            if (!CopyPathArgument(gszVolume, sizeof(gszVolume), optarg, true))
                return OptionError(option);
            opts.diskCheck = true;
            break;
        case 'a':
            if (!CopyPathArgument(opts.szRecoveryRoot, sizeof(opts.szRecoveryRoot), optarg, true))
                return OptionError(option);
            opts.recoveryCheck = true;
            break;
        case 'k':
            if (strcmp(optarg, "pre") == 0) {
                opts.preHook = true;
            } else if (strcmp(optarg, "post") == 0) {
                opts.postHook = true;
            } else {
                syslog(LOG_ERR, "%s:%d updater: invalid option for -k [pre/post]", VLIBC_MODULE, __LINE__);
                UPDTSetLastProgress('A', kOptionErrorProgress);
                return UPDT_ERR_OPTION;
            }
            break;
        case 'l':
            if (optarg[0] != '\0')
                CopyCut(gszLang, sizeof(gszLang), optarg);
            break;
        default: // -f, -b, unknown letters and missing arguments
            return OptionError(option);
        }
    }
    return 0;
}

void DisableNcqForNetworkInstall()
{
    if (access(kNcqScript, F_OK) != 0)
        return;
    if (system(kNcqScript) == 0)
        syslog(LOG_ERR, "%s:%d Disable NCQ done", VLIBC_MODULE, __LINE__);
}

int RunFullUpdate(const UpdtOptions &opts, const char *szProgram)
{
    const UPDT_RUN_OPTIONS runOptions = {opts.smallUpdate, opts.decompress, opts.finalLetterS, opts.migration,
                                         opts.bootPartitions};
    return UPDTRunUpdate(szProgram, &runOptions);
}

int DispatchMode(const UpdtOptions &opts, const char *szProgram)
{
    if (access("/initrd", F_OK) != 0) {
        gNetworkInstall = 1;
        DisableNcqForNetworkInstall();
        if (opts.diskCheck)
            return UPDTCheckDiskVersion();
        if (opts.recoveryCheck)
            return UPDTCheckRecoverPatch(opts.szRecoveryRoot);
        return RunFullUpdate(opts, szProgram);
    }
    if (opts.diskCheck) {
        syslog(LOG_ERR, "%s:%d Bad parameters: is network install: %d", VLIBC_MODULE, __LINE__, gNetworkInstall);
        return UPDT_ERR_OPTION;
    }
    if (opts.recoveryCheck)
        return UPDTCheckRecoverPatch(opts.szRecoveryRoot);
    if (opts.preCheck)
        return UPDTPreCheck();
    if (opts.preHook || opts.postHook)
        return UPDTRunHooks(opts.preHook ? 1 : 0);
    return RunFullUpdate(opts, szProgram);
}

} // namespace

int main(int argc, char **argv)
{
    // An inherited "ignore" would make every child's exit status unreadable, so that a failed
    // command could pass for a successful one.
    signal(SIGCHLD, SIG_DFL);
    // The modes of what the program makes are its own choice, not the caller's mask: under a mask
    // of 000 its backups and records would be anyone's to rewrite.
    umask(022);

    UpdtOptions opts;
    opts.bootPartitions = QUORBootPartitionsExist();
    gEmmcBoot = VLIBCConfKeyIsYes("support_emmc_boot");

    syslog(LOG_ERR, "%s:%d Start of the updater...", VLIBC_MODULE, __LINE__);
    UPDTAppendLog("Start of the update...");
    UPDTClaimMessageFile();

    int parsed = ParseOptions(argc, argv, opts);
    if (parsed != 0)
        return parsed == 1 ? UPDT_OK : parsed;
    return DispatchMode(opts, argv[0]);
}
