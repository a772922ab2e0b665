// sandbox-run [--keep] [--no-initrd] [--own-sbin] [--volume-size BYTES] [--root-partition SOURCE]
//             [--file SANDBOX_PATH=HOST_FILE]... [--block SANDBOX_PATH=IMAGE]... -- PROGRAM [ARGS...]
// Runs one program in a fresh sandbox and prints its output, its syslog lines and the
// sandbox's status files, for demonstrations and for looking at a run by hand.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "sandbox.h"

namespace {

void PrintFile(const sandbox::Sandbox &box, const char *szPath)
{
    std::string content;
    if (box.ReadFile(szPath, content))
        std::cout << "--- " << szPath << " ---\n" << content << (content.empty() || content.back() != '\n' ? "\n" : "");
}

} // namespace

int main(int argc, char **argv)
{
    sandbox::Sandbox box;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (strcmp(argv[i], "--no-initrd") == 0) {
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
            std::ostringstream content;
            content << host.rdbuf();
            box.WriteFile(mapping.substr(0, eq), content.str(), 0755);
        } else if (strcmp(argv[i], "--block") == 0 && i + 1 < argc) {
            // A file system image seen as a block device; it holds what the program wrote there.
            std::string mapping = argv[++i];
            size_t eq = mapping.find('=');
            if (eq == std::string::npos || !box.AddBlockDevice(mapping.substr(0, eq), mapping.substr(eq + 1))) {
                fprintf(stderr, "%s: cannot attach %s to a loop device\n", argv[0], mapping.c_str());
                return 2;
            }
        } else {
            fprintf(stderr,
                    "usage: %s [--no-initrd] [--own-sbin] [--volume-size BYTES] [--root-partition SOURCE]"
                    " [--file PATH=HOSTFILE]... [--block PATH=IMAGE]... -- PROGRAM [ARGS...]\n",
                    argv[0]);
            return 2;
        }
    }
    std::vector<std::string> command(argv + (i < argc ? i + 1 : argc), argv + argc);
    if (command.empty()) {
        fprintf(stderr, "%s: no program given\n", argv[0]);
        return 2;
    }
    sandbox::RunResult result = box.Run(command);
    std::cout << "$";
    for (const auto &arg : command)
        std::cout << " " << arg;
    std::cout << "\n" << result.out << result.err;
    std::cout << "--- exit status: " << result.exitStatus << " ---\n";
    std::cout << "--- syslog ---\n";
    for (const auto &line : result.syslog)
        std::cout << line << "\n";
    PrintFile(box, "/tmp/update.progress");
    PrintFile(box, "/tmp/update.message");
    PrintFile(box, "/var/log/quorupdate.log");
    return 0;
}
