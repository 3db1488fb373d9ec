/*
 * Error-fatal entry. Platform code stops the system with err_fatal on a
 * broken invariant; it never returns.
 *
 * This is the least form of the path: it records file, line, message and
 * the three parameters in the crash record, writes them to the debug
 * console and resets the chip (the run ends with a non-zero exit).
 */
#ifndef ERR_H
#define ERR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One constant per call site: source line, format, file name without
 * directory and extension. Packed as on the chip (10 bytes there). */
typedef struct __attribute__((packed)) err_const_type {
  uint16_t line;
  const char *fmt;
  const char *file;
} err_const_type;

#define ERR_FATAL_FMT "Error Fatal, parameters: %d %d %d"

void err_fatal(const err_const_type *rec, uint32_t p1, uint32_t p2, uint32_t p3)
    __attribute__((noreturn));

/* err_fatal with an explicit source name and line, as the platform's call
 * sites name them ("zelt_init", 128). */
#define ERR_FATAL_AT(file_name, line_no, p1, p2, p3)                               \
  do {                                                                            \
    static const err_const_type err_rec_ = {(uint16_t)(line_no), ERR_FATAL_FMT,   \
                                            (file_name)};                         \
    err_fatal(&err_rec_, (uint32_t)(p1), (uint32_t)(p2), (uint32_t)(p3));         \
  } while (0)

/* The last crash record, for the boot loader stand-in and tests. */
typedef struct err_last_record {
  int valid;
  uint16_t line;
  char file[32];
  char message[128];
  uint32_t params[3];
} err_last_record;
const err_last_record *err_last(void);

/* Exit code of a run that ended in err_fatal. */
#define ERR_FATAL_EXIT_CODE 70

#ifdef __cplusplus
}
#endif
#endif
