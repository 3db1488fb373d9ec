/*
 * The endpoint name and the security identity and pre-shared key that a
 * host application injects for a carrier client (index 0 to 4), kept in
 * the carrier's configuration folder: conp1 (the name), conp2 (the
 * identity), conp3 (the key), each at most 64 bytes, each sealed with the
 * credential cipher (ostrel_lwm2m_crypto.h, key identifier 0) as
 * upper-case hexadecimal text. Read back when the client is set up.
 *
 * Writing: a record with data stores it; without data the file goes (the
 * keys: both files, only when neither record has data; one record alone is
 * refused). Reading: a missing file answers 0 and leaves the record(s) as
 * they were; a value that cannot be read or opened answers -1 with the
 * record(s) empty (never a part of a value).
 *
 * Results: 0, -2 bad arguments (index 5 or more, null record), -1 other
 * failures; each is traced (class TC_LWM2M, source "ostrel_lwm2m_utils").
 */
#ifndef OSTREL_LWM2M_INJECTED_H
#define OSTREL_LWM2M_INJECTED_H

#include <stdint.h>

#include "ostrel_lwm2m_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_INJECTED_VALUE_MAX 64u

int32_t ostrel_lwm2m_utils_injected_epn(uint32_t carrier, LwM2MGenericData *name, uint8_t write);
int32_t ostrel_lwm2m_utils_injected_sec_keys(uint32_t carrier, LwM2MGenericData *identity, LwM2MGenericData *psk,
                                             uint8_t write);

#ifdef __cplusplus
}
#endif
#endif
