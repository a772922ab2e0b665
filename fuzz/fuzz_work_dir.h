// The working directory of a fuzzing process: its own, on a memory file system where there is
// one (targets write their input to a file at every run), and removed when the process exits.
#pragma once

#include <limits.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace fuzz {

inline std::string &WorkDirPath()
{
    static std::string path;
    return path;
}

inline void RemoveWorkDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(WorkDirPath(), ignored);
}

// Makes "/dev/shm/NAME.XXXXXX" (or under /tmp), once per process; the path comes back resolved,
// as programs that resolve paths given to them see it.
inline const std::string &MakeWorkDir(const char *szName)
{
    for (const char *szBase : {"/dev/shm", "/tmp"}) {
        std::string pattern = std::string(szBase) + "/" + szName + ".XXXXXX";
        char szReal[PATH_MAX];
        if (mkdtemp(pattern.data()) != nullptr && realpath(pattern.c_str(), szReal) != nullptr) {
            WorkDirPath() = szReal;
            atexit(RemoveWorkDir);
            return WorkDirPath();
        }
    }
    abort();
}

} // namespace fuzz
