// Trace lines of the FTP client and the AT FTP commands: class TC_FTPC,
// level 2 for errors, 3 for warnings and information. No line carries a
// password: callers trace replies and names, never a USER or PASS line.
#pragma once

#include "ymra_trace.h"

#define FTPC_ERR(...) ymra_trace_log(__FILE__, __LINE__, TC_FTPC, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)
#define FTPC_INFO(...) ymra_trace_log(__FILE__, __LINE__, TC_FTPC, YMRA_TRACE_LEVEL_INFO, __VA_ARGS__)
