/*
 * Loads of a signed integer resource value kept as 1, 2, 4 or 8 bytes in
 * the processor's (little-endian) byte order. The value may sit at any
 * address: each load copies the bytes into an aligned temporary of its own
 * width. The caller picks the load by the stored length and refuses any
 * other length; the loads check none. Leaf routines: no lock, no
 * allocation, no failure path.
 */
#ifndef LWM2M_LOAD_H
#define LWM2M_LOAD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The 8- and 16-bit values come back widened with their sign. */
int32_t lwm2m_load_int8(const void *value);
int32_t lwm2m_load_int16(const void *value);
int32_t lwm2m_load_int32(const void *value);
/* Read as two 32-bit words, low word first in memory. */
int64_t lwm2m_load_int64(const void *value);

#ifdef __cplusplus
}
#endif
#endif
