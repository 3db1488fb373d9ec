/*
 * The credential manager of the secure monitor stand-in: the module's
 * personalisation record for LWM2M (DTLS identity, DTLS pre-shared key,
 * SMS key), kept in the state folder's secure part
 * ("<state>/secure/lwm2m_keys", owner-only) and never handed to the image
 * but into one caller's record.
 *
 * Call (new convention): SECURE_FN_CRED_LWM2M_KEYS (record pa, record
 * length 99): the record is cleared and filled with three texts of at most
 * 32 characters, each followed by a zero: the identity from byte 0, the
 * pre-shared key (hexadecimal digits) from byte 33, the SMS key (32
 * hexadecimal digits) from byte 66. Result word 0 is 1 when filled, 0 when
 * there is no record (or it cannot be read); SECURE_E_INVALID for a bad
 * buffer or length. The service's own copies are wiped after the call.
 *
 * Set from outside with the control command
 *   secure lwm2m-keys <identity> <psk-hex> <sms-key-hex>
 * (secure_cred_set_lwm2m_keys); "secure lwm2m-keys clear" removes it.
 */
#ifndef SECURE_SECURE_CRED_H
#define SECURE_SECURE_CRED_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SECURE_FN_CRED_LWM2M_KEYS 0x02000D01u
#define SECURE_CRED_RECORD_BYTES 99u
#define SECURE_CRED_TEXT_MAX 32u

/* Registers the call and remembers the state folder (null: nothing kept). */
int secure_cred_start(const char *state_dir);
/* Keeps the record: 0; -1 when a value is out of form (identity 1 to 32
 * printable characters without spaces; pre-shared key 2 to 32 hexadecimal
 * digits, even; SMS key exactly 32 hexadecimal digits) or it cannot be
 * written. Null identity: the record is removed. */
int secure_cred_set_lwm2m_keys(const char *identity, const char *psk_hex, const char *sms_hex);

#ifdef __cplusplus
}
#endif
#endif
