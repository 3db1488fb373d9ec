/*
 * A command table of an application module (request 0x10096): the layout
 * a module hands in, shared by the module SDK and the platform.
 */
#ifndef ZM_DIAG_TABLE_H
#define ZM_DIAG_TABLE_H

#include <stdint.h>

/* A command table of the module (ZM_DIAG_TABLE_ADD). A request for one of
 * its rows is copied into buf (a longer one is answered "bad length") and
 * dispatcher(handler, buf, length, 0...) runs on the module's callback
 * thread; the handler answers with ZM_DIAG_RESPONSE. Commands the platform
 * serves itself never reach a module. */
typedef struct zm_diag_cmd_row {
  uint16_t code_lo;
  uint16_t code_hi;
  uintptr_t handler;     /* in the module's code */
} zm_diag_cmd_row;
typedef struct zm_diag_cmd_table {
  uint8_t cmd_code;      /* 0x4B, or 0x80 for second-version commands */
  uint8_t subsys_id;
  uint16_t count;        /* rows, 1 to 16 */
  uint32_t buf_size;     /* 4 to 16384 */
  uintptr_t rows;        /* zm_diag_cmd_row[count] */
  uintptr_t dispatcher;  /* a zm_callback_fn in the module's code */
  uintptr_t buf;
} zm_diag_cmd_table;

#endif
