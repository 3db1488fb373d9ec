/*
 * Trace call of the module API. `ymra_trace_log` is a gate: a class whose
 * enable byte is 0 is dropped before anything of the format is evaluated;
 * otherwise the trace formatter sends the text to the diagnostic service
 * with the level mapped to a diagnostic mask (1..5 -> 16, 8, 4, 2, 1).
 * By convention the first argument of the format is the calling function's
 * name where the format has one; the maker's code traces errors at level 2
 * and information at level 3.
 */
#ifndef YMRA_TRACE_H
#define YMRA_TRACE_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum YMRA_TRACE_CLASS {
  TC_GENERIC = 0,
  TC_SOCKET,
  TC_CLOCK,
  TC_PDP,
  TC_GNSS,
  TC_M2M_USER,
  TC_FOTA,
  TC_FS,
  TC_BXP,
  TC_SMS,
  TC_INFO,
  TC_LWM2M,
  TC_NET,
  TC_SIM,
  TC_SPI,
  TC_USB,
  TC_NV,
  TC_RTC,
  TC_UART,
  TC_POWER,
  TC_FTPC,
  TC_ATI,
  TC_BACKUP,
  TC_NIPD,
  TC_SYS,
  TC_PSM,
  TC_SSL,
  TC_CLASS_COUNT /* 27 */
} YMRA_TRACE_CLASS;

#define YMRA_TRACE_LEVEL_ERROR 2u
#define YMRA_TRACE_LEVEL_INFO 3u
#define YMRA_TRACE_USER_BUFFER_BYTES 512u
/* File that switches tracing on: its first byte '1' enables every class. */
#define YMRA_TRACE_CONFIG_FILE "/trace_delay"

int32_t ymra_trace_log(const char *file, uint32_t line, uint32_t trace_class, uint32_t level,
                       const char *fmt, ...) __attribute__((format(printf, 5, 6)));
int32_t ymra_trace_user(const char *prefix, const char *file, uint32_t line, uint32_t level,
                        const char *fmt, ...) __attribute__((format(printf, 5, 6)));
/* Its diagnostic back end: 0 sent, -1 bad level or format. */
int32_t ymra_trace_diag(const char *file, uint32_t line, uint32_t trace_class, uint32_t level,
                        const char *fmt, va_list args);
/* The formatter behind the gate (ymra_trace_diag). */
int32_t ymra_trace_format(const char *file, uint32_t line, uint32_t trace_class, uint32_t level,
                          const char *fmt, va_list args);
/* Reads YMRA_TRACE_CONFIG_FILE once and sets the enable bytes. */
void ymra_trace_config_load(void);
/* Enable byte of a class (the trace AT command and tests); -1 for a bad class. */
int32_t ymra_trace_set_class(uint32_t trace_class, uint8_t on);
int32_t ymra_trace_get_class(uint32_t trace_class);
void ymra_trace_set_all(uint8_t on);
/* Hook that sees every formatted trace (tests); null removes it. */
typedef void (*ymra_trace_sink_fn)(uint32_t trace_class, uint32_t mask, const char *text);
void ymra_trace_set_sink(ymra_trace_sink_fn sink);

/* Trace helpers for the maker's code: file and line filled in. */
#define YMRA_TRACE(cls, lvl, ...) ymra_trace_log(__FILE__, __LINE__, (cls), (lvl), __VA_ARGS__)

#ifdef __cplusplus
}
#endif
#endif
