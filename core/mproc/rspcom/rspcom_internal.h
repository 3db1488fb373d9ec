// Shared between the core and the serial transport: the two logs.
#ifndef RSPCOM_INTERNAL_H
#define RSPCOM_INTERNAL_H

#include <stdint.h>

#include "ULogFront.h"
#include "zelt.h"

namespace rspcom_internal {

extern ULogHandle g_info_log;
extern ULogHandle g_dbg_log;
void logs_init();
inline uint32_t thread_word() { return (uint32_t)(uintptr_t)zelt_thread_get_id(); }

}  // namespace rspcom_internal

// A line of the info log (errors and state) or the debug log (traffic):
// the format's first two arguments are the source line and the thread.
#define RSPCOM_LOG(argc, fmt, ...) \
  ULogFront_RealTimePrintf(rspcom_internal::g_info_log, (argc) + 2, fmt, __LINE__, rspcom_internal::thread_word(), ##__VA_ARGS__)
#define RSPCOM_DBG(argc, fmt, ...) \
  ULogFront_RealTimePrintf(rspcom_internal::g_dbg_log, (argc) + 2, fmt, __LINE__, rspcom_internal::thread_word(), ##__VA_ARGS__)

#endif
