/* Markers in "/tmp" that carry an answer across processes. Everyone may create a name there, so a
 * marker counts only when root (or the caller's own user) made it. */
#ifndef CONF_MARKERS_H
#define CONF_MARKERS_H

/* 1 when szMarker is root's marker: any kind of file, a link only when what it leads to exists
 * (regularOnly: what it names must be a regular file), and only when nobody else can write it and,
 * a regular file, it has a single link. Another user's marker, or one that is not root's alone,
 * counts as absent, with a log line. */
int ConfMarkerPresent(const char *szMarker, int regularOnly);
/* Creates the marker empty, of mode 0644 whatever the file-mode mask, replacing what another user
 * put at its name or a file of root's that is not root's alone: 0, or -1. */
int ConfMarkerMake(const char *szMarker);

#endif
