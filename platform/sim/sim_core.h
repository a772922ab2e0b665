// Shared machinery of the simulated platform: the fault table and the request journal,
// both fixed files inside the test sandbox.
#pragma once

#include <string>

namespace sim {

// Files of the simulation. A test writes the faults; the program appends to the journal.
inline constexpr const char *kFaultsPath = "/sim/faults";
inline constexpr const char *kJournalPath = "/sim/journal";

// The path the descriptor was opened by, as the program sees it (e.g. "/dev/mtd2").
std::string DeviceOf(int fd);

// The journal's detail of a request the simulation does not know: its code, "0x4d01".
std::string RequestCode(unsigned long code);

// Starts one request that takes an errno only: absorbs other programs' writes to the flash
// windows, and returns the errno the fault table asks for on this call (0 for none, EINVAL for
// an action the request does not take). A cut ends the program here, before the request.
int FaultFor(const std::string &request, const std::string &device);

// What a fault line asks of one call. The flash requests take every action; the other
// requests take an errno or a cut (any other action fails them with EINVAL).
enum class FaultAction {
    None,  // no fault line names this call
    Errno, // fail with err, change nothing
    Stale, // answer success, change nothing
    Short, // a write stores and returns the first half of its bytes
    Flip,  // succeed, but bit 0 of the middle byte of the range is stored inverted
    Cut,   // power lost: apply the first half (an erase tears its middle block), journal
           // "-> CUT", and the program dies by SIGKILL
    Signal, // a termination signal (err holds it) reaches the program as the call starts; the
            // call then goes on as without a fault (FaultOf sends it and answers None)
};

struct Fault {
    FaultAction action = FaultAction::None;
    int err = 0;
};

// The fault the table asks for on this call of request on device. A line reads
// "REQUEST DEVICE NTH ACTION": DEVICE "*" is any device; NTH is a number, "A-B" or "*",
// counting the calls of REQUEST on DEVICE in this sandbox from 1; ACTION is an errno (a name
// such as EIO or a number), STALE, SHORT, FLIP, CUT, or SIGTERM, SIGINT or SIGHUP.
Fault FaultOf(const std::string &request, const std::string &device);

// Replaces the state file at path by text: written beside it and renamed over it, so that the
// program killed at any moment leaves the old file or the new one whole, never a part of either.
void ReplaceStateFile(const std::string &path, const std::string &text);

// Appends one line to the journal file at path (the sandbox's own or, from outside, its host path).
void JournalAppend(const std::string &path, const std::string &line);

// Appends "REQUEST DEVICE DETAIL -> RESULT" to the journal.
void JournalResult(const std::string &request, const std::string &device, const std::string &detail,
                   const std::string &result);

// Journals "REQUEST DEVICE DETAIL -> CUT" and ends the program as a power cut would.
[[noreturn]] void Cut(const std::string &request, const std::string &device, const std::string &detail);

// Appends "REQUEST DEVICE DETAIL -> 0" or "... -> -1 ERRNAME" to the journal.
void Journal(const std::string &request, const std::string &device, const std::string &detail, int err);

// Ends a request: journals it and returns 0, or -1 with errno = err.
int Finish(const std::string &request, const std::string &device, const std::string &detail, int err);

} // namespace sim
