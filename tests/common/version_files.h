// Texts of the version files of an installed system and of a patch, shared by the unit and
// end-to-end tests.
#pragma once

#include <string>

namespace versionfiles {

// A key whose value is this is left out of its file.
inline constexpr const char *kAbsent = "<absent>";

// The keys of a valid system or patch; a test replaces or drops some.
struct Keys {
    std::string unique = "quor_kestrel";
    std::string osName = "KRO";
    std::string major = "6";
    std::string minor = "2";
    std::string phase = "0";
    std::string product = "6.2";
    std::string build = "7400";
    std::string sizes = "1000";          // extractsize and the sizes after it
    std::string packageSize = kAbsent;   // packageextractsize when it differs from sizes
};

inline std::string Line(const std::string &key, const std::string &value)
{
    return value == kAbsent ? "" : key + "=\"" + value + "\"\n";
}

// "/etc.defaults/rudorezi.conf" of a system.
inline std::string CapabilityText(const Keys &keys) { return Line("unique", keys.unique) + Line("os_name", keys.osName); }

// "/etc.defaults/VERSION" of a system.
inline std::string SystemVersionText(const Keys &keys)
{
    return Line("majorversion", keys.major) + Line("minorversion", keys.minor) + Line("buildphase", keys.phase) +
           Line("productversion", keys.product) + Line("buildnumber", keys.build);
}

// "VERSION" of a patch.
inline std::string PatchVersionText(const Keys &keys)
{
    const std::string packageSize = keys.packageSize == kAbsent ? keys.sizes : keys.packageSize;
    return Line("unique", keys.unique) + SystemVersionText(keys) + Line("extractsize", keys.sizes) +
           Line("packageextractsize", packageSize) + Line("indexdbextractsize", keys.sizes) +
           Line("quorhdpackimgextractsize", keys.sizes);
}

template <typename Change> Keys With(Change change)
{
    Keys keys;
    change(keys);
    return keys;
}

} // namespace versionfiles
