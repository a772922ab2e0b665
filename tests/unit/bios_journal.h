// Reads what the simulated hardware driver journalled: "KIND /dev/quorbios HEX -> RESULT".
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "quor_external.h"
#include "test_util.h"

namespace biosjournal {

// The journal's lines that begin with kind (e.g. "BIOS_SCHEDULE"), in order.
inline std::vector<std::string> Lines(const std::string &kind)
{
    std::istringstream journal(testutil::ReadFile("/sim/journal"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(journal, line);) {
        if (line.rfind(kind + " ", 0) == 0)
            lines.push_back(line);
    }
    return lines;
}

// The record's bytes as a journal line shows them (the groups between the device and "->").
inline std::vector<uint8_t> Record(const std::string &line)
{
    const size_t begin = line.find(' ', line.find(' ') + 1) + 1;
    std::istringstream groups(line.substr(begin, line.find(" -> ") - begin));
    std::vector<uint8_t> bytes;
    for (std::string group; groups >> group;) {
        for (size_t i = 0; i + 1 < group.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(strtoul(group.substr(i, 2).c_str(), nullptr, 16)));
    }
    return bytes;
}

inline POWER_ON_SCHEDULE Schedule(const std::string &line)
{
    POWER_ON_SCHEDULE schedule = {};
    const std::vector<uint8_t> bytes = Record(line);
    memcpy(&schedule, bytes.data(), std::min(bytes.size(), sizeof(schedule)));
    return schedule;
}

// The code of a journalled hardware command.
inline int CommandCode(const std::string &line)
{
    HW_COMMAND command = {};
    const std::vector<uint8_t> bytes = Record(line);
    memcpy(&command, bytes.data(), std::min(bytes.size(), sizeof(command)));
    return command.code;
}

} // namespace biosjournal
