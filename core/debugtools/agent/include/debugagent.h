/*
 * The debug agent: at start-up it reads its configuration script and sets
 * up hardware and software trace on this processor (and, through their
 * trace-control services, on the others).
 *
 * Sources: 1 the built-in buffer (8,192 bytes a build step may overwrite),
 * 2 "/debugagent/agent_cfg_def.txt", 3 "/debugagent/agent_cfg1.txt". A file
 * source is read from the file system; a missing or unreadable file
 * contributes the single comment line "#" ("No Cfg file specified.").
 * `startup` nests sources up to four levels.
 *
 * Lines are split at blanks and tabs; '#' starts a comment; "..." is one
 * word. The words are looked up in a tree of tables (info, reset, startup,
 * delay, end, sink, etm, stm, hwe, cti, swt, odl). The run stops at the
 * first line whose result is not 0.
 *
 * Log lines go out as diagnostic messages of subsystem 65, to the hook
 * below and, when asked for, to the log file.
 *
 * Decisions: the chip identification string is the device property
 * "chip_id" of the string device "ChipInfo"; the agent reads it, 16 bytes.
 */
#ifndef DEBUGAGENT_H
#define DEBUGAGENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DA_OK 0
#define DA_NO_DATA 1
#define DA_FORMAT 2
#define DA_MISSING 3
#define DA_UNSUPPORTED 4
#define DA_FAILED 5

#define DA_BUFFER_BYTES 8192u
#define DA_MAX_LINE 128u
#define DA_MAX_PARAMS 12u
#define DA_PARAM_BYTES 80u
#define DA_LEVELS 4u

/* Runs the agent on the built-in buffer: reader result | parser result << 8. */
int debugagentconfiginit(void);
/* Start-up "debugagentconfiginit". */
void debugagent_rcinit(void);
/* Runs source n; *position gets level << 12 | line & 0xFFF of the last line. */
int debugagent_run(uint32_t source, uint32_t *position);
/* The built-in buffer (DA_BUFFER_BYTES, NUL-filled after its text). */
char *debugagent_config_buffer(void);

typedef void (*debugagent_log_fn)(uint32_t level, const char *line);
void debugagent_log_hook_set(debugagent_log_fn fn);
/* Runs from now on also write their log (but the parser's trace, level 4),
 * a line each, to the file
 * "agent_log.txt" (from the file system's root), made anew by each run and
 * closed at its end; a file that cannot be made is logged ("Agent unable to
 * open a log file.") and the run goes on without it. Off at start: nothing
 * in the image asks for it. */
void debugagent_log_to_file_set(int on);

/* Number parsing as the instructions read them (width 1, 2, 4 or 8):
 * DA_OK, or DA_UNSUPPORTED for a malformed or too large value. */
int debugagent_parse_number(const char *text, uint32_t width, uint64_t *out);

#ifdef __cplusplus
}
#endif
#endif
