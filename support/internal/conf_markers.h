/* Markers in "/tmp" that carry an answer across processes. Everyone may create a name there, so a
 * marker counts only when root (or the caller's own user) made it. */
#ifndef CONF_MARKERS_H
#define CONF_MARKERS_H

/* 1 when szMarker is root's marker: any kind of file, a link only when what it leads to exists
 * (regularOnly: what it names must be a regular file). Another user's marker counts as absent,
 * with a log line. */
int ConfMarkerPresent(const char *szMarker, int regularOnly);
/* Creates the marker empty, replacing what another user put at its name: 0, or -1. */
int ConfMarkerMake(const char *szMarker);

#endif
