// sandbox-run [--keep] [--no-initrd] [--own-sbin] [--volume-size BYTES] [--root-partition SOURCE]
//             [--watch SANDBOX_PATH] [--list SANDBOX_DIR]... [--tree HOST_DIR]...
//             [--file SANDBOX_PATH=HOST_FILE]... [--block SANDBOX_PATH=IMAGE]... [--reboot]...
//             -- PROGRAM [ARGS...]
// Runs one program in a fresh sandbox and prints its output, its syslog lines and the
// sandbox's status files, for demonstrations and for looking at a run by hand. --tree copies a
// host directory laid out like the sandbox into it; --watch prints a sandbox file each time its
// content changes while the program runs; --list prints what a directory holds afterwards;
// --keep leaves the sandbox directory and its mounts behind and prints where it is; each --reboot
// reboots the simulated device after the run, as after a power cut, and runs the program again.
// Exits with the program's (last) exit status (128 + the signal when it was killed). When bubblewrap or
// the harness fails, or the program does not end within the time limit, it prints
// "sandbox-run: " and the reason on standard error and exits 125, a status the program never uses.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "sandbox.h"

namespace {

constexpr int kHarnessFailure = 125;
constexpr int kTimeLimitSeconds = 120;

int Failed(const std::string &reason)
{
    std::cout.flush();
    fprintf(stderr, "sandbox-run: %s\n", reason.c_str());
    return kHarnessFailure;
}

// An argument as a shell reads it back: bare when plain, else in single quotes, or as $'...' with
// escapes when it holds control characters, so that empty arguments and newlines show.
std::string ShellQuoted(const std::string &arg)
{
    const char *szPlain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_@%+=:,./-";
    if (!arg.empty() && arg.find_first_not_of(szPlain) == std::string::npos)
        return arg;
    bool control = false;
    for (unsigned char c : arg)
        control = control || iscntrl(c);
    std::string quoted = control ? "$'" : "'";
    for (unsigned char c : arg) {
        if (!control) {
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, static_cast<char>(c));
        } else if (c == '\n' || c == '\t' || c == '\r') {
            quoted += c == '\n' ? "\\n" : c == '\t' ? "\\t" : "\\r";
        } else if (c == '\\' || c == '\'') {
            quoted += std::string("\\") + static_cast<char>(c);
        } else if (iscntrl(c)) {
            char escape[8];
            snprintf(escape, sizeof(escape), "\\x%02x", c);
            quoted += escape;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "'";
}

void PrintFile(const sandbox::Sandbox &box, const char *szPath)
{
    std::string content;
    if (box.ReadFile(szPath, content))
        std::cout << "--- " << szPath << " ---\n" << content << (content.empty() || content.back() != '\n' ? "\n" : "");
}

// Every file and folder below a sandbox directory, with the sizes of the files.
void ListDirectory(const sandbox::Sandbox &box, const std::string &dir)
{
    namespace fs = std::filesystem;
    std::cout << "--- " << dir << " ---\n";
    std::error_code error;
    std::vector<std::string> lines;
    for (fs::recursive_directory_iterator it(box.Host(dir), error), end; !error && it != end; it.increment(error)) {
        const std::string name = fs::relative(it->path(), box.Host(dir)).string();
        if (it->is_symlink())
            lines.push_back(name + " -> " + fs::read_symlink(it->path()).string());
        else if (it->is_directory())
            lines.push_back(name + "/");
        else
            lines.push_back(name + "  " + std::to_string(it->file_size()) + " bytes");
    }
    std::sort(lines.begin(), lines.end());
    for (const auto &line : lines)
        std::cout << line << "\n";
}

// Runs the command once and prints it, its output, exit status, syslog lines and status files.
sandbox::RunResult RunAndShow(sandbox::Sandbox &box, const std::vector<std::string> &command)
{
    std::cout << "$";
    for (const auto &arg : command)
        std::cout << " " << ShellQuoted(arg);
    std::cout << std::endl;
    sandbox::RunResult result = box.Run(command, "/", kTimeLimitSeconds);
    std::cout << result.out << result.err;
    if (result.exitCode >= 0)
        std::cout << "--- exit status: " << result.exitCode << " ---\n";
    std::cout << "--- syslog ---\n";
    for (const auto &line : result.syslog)
        std::cout << line << "\n";
    PrintFile(box, "/tmp/update.progress");
    PrintFile(box, "/tmp/update.message");
    PrintFile(box, "/var/log/quorupdate.log");
    return result;
}

} // namespace

int Run(int argc, char **argv)
{
    sandbox::Sandbox box;
    bool keep = false;
    int reboots = 0;
    std::vector<std::string> listed;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (strcmp(argv[i], "--keep") == 0) {
            keep = true;
            box.Keep();
        } else if (strcmp(argv[i], "--watch") == 0 && i + 1 < argc) {
            const std::string path = argv[++i];
            box.Watch(path, [path](const std::string &content) {
                std::cout << path << ": " << content.substr(0, content.find_last_not_of(" \n") + 1) << std::endl;
            });
        } else if (strcmp(argv[i], "--list") == 0 && i + 1 < argc) {
            listed.push_back(argv[++i]);
        } else if (strcmp(argv[i], "--tree") == 0 && i + 1 < argc) {
            box.CopyTree(argv[++i]);
        } else if (strcmp(argv[i], "--reboot") == 0) {
            ++reboots;
        } else if (strcmp(argv[i], "--no-initrd") == 0) {
            box.SetInitrd(false);
        } else if (strcmp(argv[i], "--own-sbin") == 0) {
            box.SetOwnSbin();
        } else if (strcmp(argv[i], "--volume-size") == 0 && i + 1 < argc) {
            box.SetVolumeSize(strtoull(argv[++i], nullptr, 10));
        } else if (strcmp(argv[i], "--root-partition") == 0 && i + 1 < argc) {
            box.SetRootPartition(argv[++i]);
        } else if (strcmp(argv[i], "--file") == 0 && i + 1 < argc) {
            std::string mapping = argv[++i];
            size_t eq = mapping.find('=');
            std::ifstream host(mapping.substr(eq + 1), std::ios::binary);
            if (eq == std::string::npos || !host)
                return Failed("cannot read the host file of --file " + mapping);
            std::ostringstream content;
            content << host.rdbuf();
            box.WriteFile(mapping.substr(0, eq), content.str(), 0755);
        } else if (strcmp(argv[i], "--block") == 0 && i + 1 < argc) {
            // A file system image seen as a block device; it holds what the program wrote there.
            std::string mapping = argv[++i];
            size_t eq = mapping.find('=');
            if (eq == std::string::npos || !box.AddBlockDevice(mapping.substr(0, eq), mapping.substr(eq + 1))) {
                return Failed("cannot attach " + mapping + " to a loop device");
            }
        } else {
            fprintf(stderr,
                    "usage: %s [--keep] [--no-initrd] [--own-sbin] [--volume-size BYTES] [--root-partition SOURCE]"
                    " [--watch PATH] [--list DIR]... [--tree HOSTDIR]... [--file PATH=HOSTFILE]..."
                    " [--block PATH=IMAGE]... [--reboot]... -- PROGRAM [ARGS...]\n",
                    argv[0]);
            return Failed(std::string("unknown option or missing value: ") + argv[i]);
        }
    }
    std::vector<std::string> command(argv + (i < argc ? i + 1 : argc), argv + argc);
    if (command.empty()) {
        return Failed("no program given");
    }
    sandbox::RunResult result = RunAndShow(box, command);
    for (int reboot = 0; reboot < reboots && !result.timedOut && result.exitCode >= 0; ++reboot) {
        box.RebootDevice();
        std::cout << "--- reboot ---\n";
        result = RunAndShow(box, command);
    }
    PrintFile(box, "/sim/journal");
    for (const auto &dir : listed)
        ListDirectory(box, dir);
    if (keep)
        std::cout << "--- sandbox kept: " << box.Root() << " ---\n";
    if (result.timedOut)
        return Failed("the program did not end within " + std::to_string(kTimeLimitSeconds) + " seconds");
    if (result.exitCode < 0)
        return Failed("the program did not run: bubblewrap reported no exit code (its own exit status " +
                      std::to_string(result.exitStatus) + ")");
    return result.exitCode;
}

int main(int argc, char **argv)
{
    try {
        return Run(argc, argv);
    } catch (const std::exception &error) {
        return Failed(error.what());
    }
}
