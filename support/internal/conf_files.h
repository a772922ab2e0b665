/* The capability files read by the capability flags. */
#ifndef CONF_FILES_H
#define CONF_FILES_H

/* The model's capabilities. */
constexpr char kConfDefaultsFile[] = "/etc.defaults/rudorezi.conf";
/* The device's current settings. */
constexpr char kConfSettingsFile[] = "/etc/rudorezi.conf";

#endif
