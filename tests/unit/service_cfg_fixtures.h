// Service configuration files of the unit tests; the fuzz target's seeds are taken from here
// too (every raw literal delimited by "json" below), so keep each file such a literal.
#pragma once

namespace servicecfg_fixtures {

// The smallest valid base file.
inline constexpr const char *kMinimal = R"json({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]}})json";

inline constexpr const char *kNoInitJobMap = R"json({"auto_start": "yes"})json";

inline constexpr const char *kEmptyVolume =
    R"json({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]}, "required_resource": {"volume": []}})json";

inline constexpr const char *kAutoStartNumber = R"json({"auto_start": 5, "init_job_map": {"upstart": ["svc"]}})json";

inline constexpr const char *kAutoStartNull = R"json({"auto_start": null, "init_job_map": {"upstart": ["svc"]}})json";

inline constexpr const char *kTopArray = R"json([{"auto_start": "yes"}])json";

inline constexpr const char *kResourceNotObject =
    R"json({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]}, "required_resource": ["volume"]})json";

inline constexpr const char *kNoUpstart = R"json({"auto_start": "yes", "init_job_map": {"sysv": ["svc"]}})json";

// Every row of the format present, and members the format does not name.
inline constexpr const char *kFull = R"json({
    "service_name": "full", "user_controllable": "yes", "support_one_click_enable": "no",
    "auto_start": "yes",
    "required_resource": {"volume": ["volume1"], "share": ["homes"], "custom": ["kro-upgrade"]},
    "init_job_map": {"upstart": ["full"], "sysv": ["full.sh"]},
    "required_quorservice": ["a"], "conflict_quorservice": ["b"], "firewall_section_map": ["c"],
    "status_hook": "s", "start_hook": "s", "stop_hook": "s", "restart_hook": "s", "reload_hook": "s",
    "display_name": "Full", "skip_bootup_check": "no", "request_service": ["d"],
    "set_start_on_bootup": "yes", "set_stop_on_bootup": "no",
    "is_package": "yes", "custom": ["kro-upgrade", "keep"], "extra": {"x": [1, 2.5, true, null]}
})json";

inline constexpr const char *kPackageBase =
    R"json({"auto_start": "yes", "init_job_map": {"upstart": ["pkg"]}, "is_package": "yes"})json";

inline constexpr const char *kOverrideDisabled = R"json({"auto_start": "no"})json";
inline constexpr const char *kRunPaused = R"json({"pause": "yes"})json";
inline constexpr const char *kOverrideSysvOnly = R"json({"init_job_map": {"sysv": ["svc.sh"]}})json";
inline constexpr const char *kOverrideArray = R"json([1])json";
inline constexpr const char *kRunCustom = R"json({"custom": ["kro-upgrade", "keep"], "other": "kept"})json";
inline constexpr const char *kRunCustomTwice = R"json({"custom": ["keep", "keep", 7, "more"]})json";

} // namespace servicecfg_fixtures
