// Shared pieces of the end-to-end tests.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>

#include "harness/sandbox.h"

namespace e2e {

// The program under test: the sim build of this tree, or the build E2E_UPDATER names (for
// example the device architecture's, run through its emulator).
inline std::string Updater()
{
    const char *szOther = getenv("E2E_UPDATER");
    return szOther != nullptr && *szOther != '\0' ? szOther : DEFAULT_UPDATER_SIM;
}

// exec-helper [--ignore-sigchld] [--no-argv] PROGRAM [ARGS...]: starts a program the way
// some callers do.
inline std::string ExecHelper() { return E2E_EXEC_HELPER; }

// A sandbox binds the directory of the program it starts. Started through exec-helper, the
// program under test needs its own bound too: another build of it (E2E_UPDATER) lies elsewhere.
inline void BindUpdaterDirectory(sandbox::Sandbox &box)
{
    const std::string dir = std::filesystem::path(Updater()).parent_path();
    box.Bind(dir, dir);
}

// Places the program under test in a patch directory inside the sandbox, the way a patch
// brings it, and returns its path there.
inline std::string InstallUpdater(sandbox::Sandbox &box, const std::string &patchDir)
{
    const std::string path = patchDir + "/updater";
    box.WriteFile(path, "", 0755);
    box.Bind(Updater(), path);
    return path;
}

} // namespace e2e
