/*
 * How the kernel layer reports: fatal errors and debug messages.
 *
 * The kernel stops the system on a broken invariant (ZELT_FATAL_AT) and
 * writes debug messages (ZELT_MSG) without knowing the services that own
 * those paths: the error service installs the fatal-error handler and the
 * message service the message sink, each from its own start-up, and the
 * image composition installs both before the kernel starts, so the booted
 * image reports through them from the first instruction.
 *
 * Until a handler is installed the defaults stay visible and safe:
 *  - fatal: interrupts masked, the console line
 *    "ERR_FATAL <file>:<line> <message>" (the message is the call site's
 *    format with its three words), then the board reset with
 *    ERR_FATAL_EXIT_CODE, the exit code of the error service's own path;
 *  - message: the console line "MSG <ssid>/<mask> <file>:<line> <text>",
 *    the copy the message service writes while its console copy is on.
 * A handler is set once at start-up and only read afterwards; setting null
 * brings the default back (tests).
 */
#ifndef ZELT_REPORT_H
#define ZELT_REPORT_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- fatal errors ---------------------------------------------------------- */

/* One constant per call site: source line, format, file name without
 * directory and extension. Packed as on the chip (no padding after the
 * line), so it is read field by field. */
typedef struct __attribute__((packed)) err_const_type {
  uint16_t line;
  const char *fmt;
  const char *file;
} err_const_type;

#define ERR_FATAL_FMT "Error Fatal, parameters: %d %d %d"

/* Exit code of a run that ended in a fatal error (the watchdog bite that
 * resets the chip ends the run with it). */
#define ERR_FATAL_EXIT_CODE 70

/* Stops the system: the record names the call site, p1..p3 fill the
 * format. Must not return. */
typedef void (*zelt_fatal_handler_t)(const err_const_type *rec, uint32_t p1, uint32_t p2,
                                     uint32_t p3);
void zelt_fatal_handler_set(zelt_fatal_handler_t handler);

void zelt_fatal(const err_const_type *rec, uint32_t p1, uint32_t p2, uint32_t p3)
    __attribute__((noreturn));

/* The message of a fatal error: fmt with the three words. A format with
 * anything but integer conversions is copied as it stands, so the words
 * are never taken for pointers. */
void zelt_fatal_expand(char *out, uint32_t size, const char *fmt, uint32_t p1, uint32_t p2,
                       uint32_t p3);
/* The console line of a fatal error, as every fatal path writes it. */
void zelt_fatal_console_line(const char *file, uint32_t line, const char *message);

/* zelt_fatal with an explicit source name and line, as the kernel's call
 * sites name them ("zelt_init", 128). */
#define ZELT_FATAL_AT(file_name, line_no, p1, p2, p3)                              \
  do {                                                                            \
    static const err_const_type zelt_rec_ = {(uint16_t)(line_no), ERR_FATAL_FMT,  \
                                             (file_name)};                        \
    zelt_fatal(&zelt_rec_, (uint32_t)(p1), (uint32_t)(p2), (uint32_t)(p3));       \
  } while (0)

/* ---- debug messages -------------------------------------------------------- */

typedef struct msg_const_type {
  uint16_t line;
  uint16_t ss_id;
  uint32_t ss_mask;
  const char *fmt;
  const char *fname;
} msg_const_type;

/* Subsystem ids and level bits. */
#define MSG_SSID_DFLT 0
#define MSG_SSID_DIAG 18
#define MSG_SSID_TMS 65
#define MSG_LEGACY_LOW 0x01u
#define MSG_LEGACY_MED 0x02u
#define MSG_LEGACY_HIGH 0x04u
#define MSG_LEGACY_ERROR 0x08u
#define MSG_LEGACY_FATAL 0x10u

/* Formats c->fmt with args and sends the result on; never blocks. */
typedef void (*zelt_msg_sink_t)(const msg_const_type *c, va_list args);
void zelt_msg_sink_set(zelt_msg_sink_t sink);

void zelt_msg_sprintf(const msg_const_type *c, ...);

/* The console copy of a formatted message, as every sink writes it. */
void zelt_msg_console_line(const msg_const_type *c, const char *text);

/* Formatted message from a call site: ZELT_MSG(ssid, mask, fmt, args...). */
#define ZELT_MSG(ssid, mask, ...)                                                   \
  do {                                                                              \
    static const msg_const_type zelt_msg_c_ = {(uint16_t)__LINE__, (uint16_t)(ssid), \
                                               (uint32_t)(mask),                    \
                                               _ZELT_MSG_FIRST(__VA_ARGS__, 0), __FILE__}; \
    zelt_msg_sprintf(&zelt_msg_c_ _ZELT_MSG_REST(__VA_ARGS__, 0));                  \
  } while (0)
#define _ZELT_MSG_FIRST(f, ...) f
#define _ZELT_MSG_REST(f, ...) , ##__VA_ARGS__

#ifdef __cplusplus
}
#endif
#endif
