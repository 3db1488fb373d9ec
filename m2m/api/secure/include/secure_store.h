/*
 * The secure item store, least form: small numbered items kept sealed by
 * Quillon in the file system under "/SDA/", one file per item
 * ("/SDA/<class>/<id>"; classes "TSD" for the staged list of stage 0 and
 * "USD0".."USD11" for selectors 0..11; selector 0 is kept in memory only).
 *
 * A record is a secure-script item of Quillon: a 32-byte tag, u16 0, u16 id,
 * u8 flags (0x20 encrypted, 0x04 restricted: its data never leaves
 * Quillon), u8 0, u16 length, the data padded to 16 and encrypted under the
 * store key. The store key is an AES-256 key that Quillon made; its key
 * blob is item 1 of the staged list. Every record is checked against its tag
 * when the store loads; one that fails is left out (and its file left).
 * Folders are made 0700, files 0600, and "/SDA/" is refused to application
 * modules.
 *
 * Stages: the staged lists "TSD", "CSD", "OSD" of stages 0, 1 and 2. Writes
 * of the staged lists go to the current stage's list; reads take the
 * current stage's record and then the lower ones'. Sealing a stage files
 * the SHA-256 of its records (item 2 aside) as its item 2 and moves up; the
 * stage is the number of sealed lists. Item handles are not built: every
 * call opens, works and closes under the store's lock.
 */
#ifndef SECURE_STORE_H
#define SECURE_STORE_H

#include <stdint.h>

#include "ymra_crypto.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SECURE_MS_STAGED (-1)
#define SECURE_MS_DIR "/SDA"
#define SECURE_MS_MAX_DATA 512u

/* Open flags. */
#define SECURE_MS_WRITE 0x01u
#define SECURE_MS_CREATE 0x02u
#define SECURE_MS_RESTRICTED 0x04u

/* Last error codes. */
#define SECURE_MS_E_BUSY 2u
#define SECURE_MS_E_EXISTS 3u
#define SECURE_MS_E_NOT_FOUND 4u
#define SECURE_MS_E_ARGS 5u
#define SECURE_MS_E_MEMORY 8u
#define SECURE_MS_E_UNAVAILABLE 10u
#define SECURE_MS_E_STAGE 15u

/* Loads the store (once): 1 when it is ready. Called by the module API's
 * main task at start-up and by every item call. */
int32_t ymra_secure_ms_prepare(void);
/* Writes an item: flags SECURE_MS_CREATE makes a new one (error 3 when it
 * exists), otherwise the item must exist (4) and, when restricted, flag
 * SECURE_MS_RESTRICTED be given (2); SECURE_MS_RESTRICTED on a new item
 * makes it restricted. With a session key the data is decrypted by Quillon
 * (AES-CBC, zero IV; len a multiple of 16) before it is sealed, so the
 * plain data never reaches the normal world. 1, or 0 with the last error. */
int32_t secure_ms_write(int32_t selector, uint16_t id, uint32_t flags, const uint8_t *data, uint32_t len,
                        const ymra_crypto_sym_ctx *session_key);
/* Writes a new restricted item whose data is the content of a Quillon key
 * blob (n bytes of it), opened only inside Quillon: 1, or 0 with the last
 * error (3 when the item exists). */
int32_t secure_ms_write_blob(int32_t selector, uint16_t id, const uint8_t *blob, uint32_t blob_len, uint32_t n);
/* Reads an item into out (room for SECURE_MS_MAX_DATA): 1 with *len; 0 with
 * the last error (a restricted item: 2). */
int32_t secure_ms_read(int32_t selector, uint16_t id, uint8_t *out, uint32_t *len);
/* Loads the key kept in an item (restricted ones too) into an AES context
 * inside Quillon, held sealed there: the key never reaches the normal
 * world. 1, or 0 with the last error. */
int32_t ymra_secure_ms_crypto_import(int32_t selector, uint16_t id, const ymra_crypto_sym_ctx *ctx);
/* Deletes an item: 1, or 0 with the last error (4: no such item). */
int32_t secure_ms_delete(int32_t selector, uint16_t id);
/* Stage commands: 0 reports; 1 (stage 0) and 3 (stage 1) seal the stage
 * and move up; 2 (stage 1) and 4 (stage 2) drop what that stage holds. 1;
 * 0 with error 15 at the wrong stage (or 10 when sealing failed); -1 with
 * error 5 for another command. The stage goes to *stage in every case. */
int32_t ymra_secure_ms_stage(uint32_t command, uint8_t *stage);
/* The last error, cleared by the call. */
uint32_t secure_ms_last_error(void);

#ifdef __cplusplus
}
#endif
#endif
