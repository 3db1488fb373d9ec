// Trace lines of the MQTT code: classes TC_SOCKET and TC_GENERIC, level 2
// for errors, 3 for warnings and information. No line carries a password.
#pragma once

#include "ymra_trace.h"

#define MQTT_TRACE(cls, lvl, ...) ymra_trace_log(__FILE__, __LINE__, (cls), (lvl), __VA_ARGS__)
#define MQTT_ERR(...) MQTT_TRACE(TC_SOCKET, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)
#define MQTT_INFO(...) MQTT_TRACE(TC_SOCKET, YMRA_TRACE_LEVEL_INFO, __VA_ARGS__)
// The same under a source name of its own in place of the file's.
#define MQTT_TRACE_AS(source, cls, lvl, ...) ymra_trace_log((source), __LINE__, (cls), (lvl), __VA_ARGS__)
