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

// Starts one request: returns the errno the fault table asks for on this call (0 for none).
// A fault line reads "REQUEST DEVICE NTH ERRNO": DEVICE and NTH may be "*"; NTH counts the
// calls of REQUEST on DEVICE in this sandbox from 1; ERRNO is a name such as EIO or a number.
int FaultFor(const std::string &request, const std::string &device);

// Appends "REQUEST DEVICE DETAIL -> 0" or "... -> -1 ERRNAME" to the journal.
void Journal(const std::string &request, const std::string &device, const std::string &detail, int err);

// Ends a request: journals it and returns 0, or -1 with errno = err.
int Finish(const std::string &request, const std::string &device, const std::string &detail, int err);

} // namespace sim
