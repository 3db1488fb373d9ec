/*
 * The device-management credentials: "/SDA/zuk_perso_data.ini", written by
 * the production tool, decrypted (AES-CBC with the build setting
 * ZUK_PERSO_IV as IV) inside Quillon with the key of staged item 3 of the
 * secure item store. Its plain form is the INI text, the SHA-256 of the
 * text, and P padding bytes (1..16) whose last byte is P. The text holds
 * "[zuk_vrk_lwm2m_bs]" and "dtls_identity=", "dtls_psk=", "sms_psk=", each
 * followed by 32 characters. Every buffer that held plain text is wiped.
 */
#ifndef ZUK_CREDENTIALS_H
#define ZUK_CREDENTIALS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZUK_PERSO_FILE "/SDA/zuk_perso_data.ini"
#define ZUK_PERSO_MAX 1024u
#define ZUK_PERSO_KEY_ITEM 3u
#define ZUK_BS_RECORD_BYTES 99u

/* Decrypts the file with the key of item (selector, id) into dest (1024
 * bytes): 1 with *len (a multiple of 16), else 0. */
int32_t zuk_credentials_file_decrypt(const char *path, int32_t selector, uint16_t id, uint32_t *len, uint8_t *dest);
/* The plain INI text into dest (1024 bytes), NUL-terminated: 1 when the
 * digest matched, else 0. */
int32_t zuk_credentials_read_perso(uint8_t *dest);
/* The 99-byte record {identity[32] 0, DTLS key[32] 0, SMS key[32] 0}: 1, or
 * 0 with the record cleared. */
int32_t zuk_credentials_get_lwm2m_bs(uint8_t *record);

#ifdef __cplusplus
}
#endif
#endif
