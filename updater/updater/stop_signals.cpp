// Termination signals (SIGTERM, SIGINT, SIGHUP) during an update run. The handler only notes
// the signal; the run looks at the note at fixed points and ends as a failed run does. While
// the boot partition or the flash changes, the signals are blocked, so that the change runs to
// its end (done and verified, or put back) and nothing it waits for is cut short; a signal that
// came meanwhile reaches the handler when the change is over.
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>

#include "updater.h"

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

volatile sig_atomic_t gStopSignal = 0;
// Set while a change gives back the signals it held, so that a signal noted then is known to
// have come during the change: the change's outcome, a failure included, is its own.
volatile sig_atomic_t gChangeEnding = 0;
volatile sig_atomic_t gStopDuringChange = 0;

extern "C" void NoteStopSignal(int signo)
{
    if (gStopSignal != 0)
        return;
    gStopSignal = signo;
    gStopDuringChange = gChangeEnding;
}

sigset_t StopSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signo : kStopSignals)
        sigaddset(&set, signo);
    return set;
}

} // namespace

void UPDTCatchStopSignals(void)
{
    struct sigaction action {};
    action.sa_handler = NoteStopSignal;
    // Every stop signal is held while the handler runs; interrupted calls go on.
    action.sa_mask = StopSignalSet();
    action.sa_flags = SA_RESTART;
    for (int signo : kStopSignals)
        sigaction(signo, &action, nullptr);
}

int UPDTStopSignal(void) { return gStopSignal; }

int UPDTStopPoint(void)
{
    const int signo = gStopSignal;
    if (signo == 0)
        return UPDT_OK;
    static bool logged = false;
    if (!logged) {
        logged = true;
        syslog(LOG_ERR, "%s:%d ended by signal %d (%s): the run stops here", VLIBC_MODULE, __LINE__, signo,
               strsignal(signo));
        UPDTSetStopMessage();
    }
    return kUpdtStopCode;
}

int UPDTAfterStep(int code)
{
    if (gStopSignal == 0 || (code != UPDT_OK && gStopDuringChange))
        return code;
    return UPDTStopPoint();
}

void UPDTNoteChildStop(int status)
{
    const sigset_t set = StopSignalSet();
    if (WIFSIGNALED(status) && sigismember(&set, WTERMSIG(status)) == 1)
        NoteStopSignal(WTERMSIG(status));
}

void UPDTSetStopMessage(void)
{
    const bool whole = !UPDTChangeRecorded(UpdtHalf::Flash) && !UPDTChangeRecorded(UpdtHalf::Boot);
    UPDTSetExtraMessage(whole ? kUpdtRebootMessage : kUpdtInterruptedMessage);
}

UpdtChangeScope::UpdtChangeScope()
{
    const sigset_t set = StopSignalSet();
    sigprocmask(SIG_BLOCK, &set, &saved_);
}

// A signal held meanwhile reaches the handler before sigprocmask returns.
UpdtChangeScope::~UpdtChangeScope()
{
    gChangeEnding = 1;
    sigprocmask(SIG_SETMASK, &saved_, nullptr);
    gChangeEnding = 0;
}
