/*
 * The debug host's semihosting interface, as far as the firmware uses it:
 * operation 0x12 (SYS_SYSTEM) hands the debug host a command line. On this
 * board no command is ever run on the host: the line is kept (the last
 * HW_SEMIHOST_LINES, for tests and the control socket) and answered 0.
 * Any host thread may call it.
 */
#ifndef HW_SEMIHOST_H
#define HW_SEMIHOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HW_SEMIHOST_SYS_SYSTEM 0x12u
#define HW_SEMIHOST_LINES 64u
#define HW_SEMIHOST_LINE_MAX 256u

/* SYS_SYSTEM: the command line (len bytes, no terminator needed): 0. */
int32_t hw_semihost_system(const char *line, size_t len);
/* The kept lines, oldest first, each ended by '\n', into out (NUL-ended;
 * whole lines only): the length copied; with a null out the full length. */
size_t hw_semihost_lines(char *out, size_t size);
/* Lines received since power-on. */
uint32_t hw_semihost_count(void);

#ifdef __cplusplus
}
#endif
#endif
