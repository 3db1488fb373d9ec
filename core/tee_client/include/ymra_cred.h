/*
 * The credential manager as the firmware asks it: the module's LWM2M
 * personalisation record. It comes from the device-management credentials
 * file when the maker's secure-data service has installed its reader
 * (zuk_credentials.h), else, or when the file gives none, from the secure
 * world over a secure monitor call (the service's side: platform/secure's
 * secure_cred.h).
 */
#ifndef YMRA_CRED_H
#define YMRA_CRED_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_CRED_LWM2M_RECORD_BYTES 99u
#define YMRA_CRED_LWM2M_IDENTITY_AT 0u
#define YMRA_CRED_LWM2M_PSK_AT 33u
#define YMRA_CRED_LWM2M_SMS_KEY_AT 66u

/* Clears the 99-byte record and fills three texts of at most 32
 * characters, each followed by a zero: the DTLS identity from byte 0, the
 * DTLS pre-shared key from byte 33, the SMS key (32 hexadecimal digits)
 * from byte 66. 1 when filled; 0 for a null record, when the record cannot
 * be read or neither the file nor the secure world holds one. The transfer
 * buffer is wiped after the call; the caller wipes its record after use. */
int32_t ymra_cred_get_lwm2m_keys(uint8_t *record);
/* The personalisation file's reader (1 with the record filled), asked
 * first; null removes it. */
typedef int32_t (*ymra_cred_file_reader)(uint8_t *record);
void ymra_cred_file_reader_set(ymra_cred_file_reader reader);

#ifdef __cplusplus
}
#endif
#endif
