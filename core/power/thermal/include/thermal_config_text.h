/*
 * The text routines of the thermal engine's configuration-file parser,
 * which calls them while it reads the section header lines and the field
 * lines of its configuration file. They keep no state.
 */
#ifndef THERMAL_CONFIG_TEXT_H
#define THERMAL_CONFIG_TEXT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Moves *pos past every space, tab, line feed and carriage return; it stops
 * at any other character (a vertical tab or form feed too) or at the
 * terminating NUL. */
void skip_whitespace(char **pos);
/* The name of thermal algorithm type index: 0 "monitor", 1 "pid", 2 "ss";
 * null for 3 or more. */
const char *algo_type_name(uint32_t index);
/* Moves *pos behind the next line feed at or after it; with none, writes a
 * NUL at *pos (the rest reads as empty) and leaves *pos where it was. */
void skip_to_next_line(char **pos);

#ifdef __cplusplus
}
#endif

#endif
