// Shared pieces of the end-to-end tests.
#pragma once

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/version_files.h"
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

// The text of a file inside box, "" when it cannot be read.
inline std::string FileText(const sandbox::Sandbox &box, const std::string &path)
{
    std::string text;
    box.ReadFile(path, text);
    return text;
}

// The line of the run record at path that starts with key and a blank, with its newline; "" when
// there is none.
inline std::string RecordLine(const sandbox::Sandbox &box, const std::string &path, const std::string &key)
{
    const std::string text = FileText(box, path);
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size() - 1);
        if (text.compare(start, key.size() + 1, key + " ") == 0)
            return text.substr(start, end + 1 - start);
        start = end + 1;
    }
    return "";
}

// The last progress record, without the blanks that cover a longer earlier one.
inline std::string ProgressRecord(const sandbox::Sandbox &box)
{
    const std::string record = FileText(box, "/tmp/update.progress");
    return record.substr(0, record.find_last_not_of(' ') + 1);
}

// A test name made of a case's command-line arguments, readable and the same in every run:
// letters and digits kept, any other characters between them as one "_", a run of four or more
// equal characters as the character, "x" and the count ("ax23"), an empty argument as "empty":
// CaseName("Initrd", {"-v", "/volume1/upd@te"}) is "Initrd_v_volume1_upd_te".
inline std::string CaseName(const std::string &prefix, const std::vector<std::string> &args)
{
    std::string name = prefix;
    for (const std::string &arg : args) {
        std::string part;
        for (size_t i = 0; i < arg.size();) {
            const char c = arg[i];
            size_t run = 1;
            while (i + run < arg.size() && arg[i + run] == c)
                ++run;
            if (!isalnum(static_cast<unsigned char>(c))) {
                if (!part.empty() && part.back() != '_')
                    part += '_';
                ++i;
            } else if (run >= 4) {
                part += std::string(1, c) + "x" + std::to_string(run);
                i += run;
            } else {
                part += c;
                ++i;
            }
        }
        while (!part.empty() && part.back() == '_')
            part.pop_back();
        name += (name.empty() ? "" : "_") + (part.empty() ? std::string("empty") : part);
    }
    return name;
}

// Places the program under test at path inside the sandbox and returns path.
inline std::string InstallUpdaterAt(sandbox::Sandbox &box, const std::string &path)
{
    box.WriteFile(path, "", 0755); // the mount point of the program bound over it
    box.Bind(Updater(), path);
    return path;
}

// Places the program under test in a patch directory inside the sandbox, the way a patch
// brings it, and returns its path there.
inline std::string InstallUpdater(sandbox::Sandbox &box, const std::string &patchDir)
{
    return InstallUpdaterAt(box, patchDir + "/updater");
}

// Writes the installed system's "etc.defaults/rudorezi.conf" and "etc.defaults/VERSION" of keys
// below root ("" for the running system, "/tmpRoot" for the one on the root partition).
inline void InstallSystem(sandbox::Sandbox &box, const versionfiles::Keys &keys, const std::string &root = "")
{
    box.WriteFile(root + "/etc.defaults/rudorezi.conf", versionfiles::CapabilityText(keys));
    box.WriteFile(root + "/etc.defaults/VERSION", versionfiles::SystemVersionText(keys));
}

} // namespace e2e
