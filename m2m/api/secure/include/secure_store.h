/*
 * The secure item store, least form: small numbered items kept sealed by
 * Quillon in the file system under "/SDA/", one file per item
 * ("/SDA/<class>/<id>"; classes "TSD" for the staged list of stage 0 and
 * "USD0".."USD11" for selectors 0..11; selector 0 is kept in memory only).
 *
 * A record is a secure-script item of Quillon: a 32-byte tag, u8 1, u8 its
 * list (0-14: "TSD", "CSD", "OSD", "USD0".."USD11"), u16 id, u8 flags (0x20
 * encrypted, 0x04 restricted: its data never leaves Quillon), u8 0, u16
 * length, the data padded to 16 and encrypted under the store key; then the
 * trailer: u32 version, u32 0 and a 32-byte tag of everything before it.
 * Both tags are made by Quillon under the store key, so the list, the id,
 * the flags, the data and the version are all covered. The store key is an
 * AES-256 key that Quillon made; its key blob is item 1 of the staged list
 * (a record of the format before, kept as it is). Folders are made 0700,
 * files 0600, and "/SDA/" is refused to application modules.
 *
 * Versions: Quillon keeps a counter per item in its trusted storage (the
 * version table, script operation 24). A write files the record with the
 * next version into "<id>~", brings it to the flash and renames it over
 * the item's file (a power cut leaves the old record or the new one), then
 * raises the counter; a delete raises the counter past the last record,
 * marked deleted, then removes the file. At load every record is checked:
 * one whose tags fail is left out (its file left); the last record of a
 * deleted item (a power cut inside the delete, or a copy put back) is
 * removed ("secure store: <path> removed: its item was deleted"); one of
 * another list, one below its counter (an older copy put back), or any
 * bound record while the version table is missing or damaged is refused:
 * left as it is, said on the console ("secure store: <path> refused:
 * <why>"), and opening it fails with error 16 until the item is created
 * anew (SECURE_MS_CREATE files a new record over it) or deleted. A bound
 * record found without a version table (Quillon's storage taken away) is
 * refused for good: the table made anew holds a counter past it. A record
 * above its counter (a power cut between the rename and the counter) is
 * taken and its counter raised. The table holds at most 512 items; a new
 * item past that is refused (error 8).
 *
 * Records of the format before (u16 0 in place of the format mark and the
 * list, no trailer) are read and filed again bound, with version 1, when
 * the store first loads; once all are, the table says so and a record
 * without a version is refused as an older copy.
 *
 * What the store does not protect against: the normal world can delete
 * records (the item is then missing) or the "~" files; it sees which items
 * exist, their sizes, flags and versions; it can put back Quillon's whole
 * trusted storage folder together with the records as copied at one
 * moment (there is no replay-protected memory), and Quillon cannot tell;
 * a record of the format before copied into another list before the
 * first load of this format is taken there; after a power cut between a
 * record's rename and its counter, the record before it put back in place
 * of it (before the next load raises the counter) is taken. Staged item 2 (a stage's
 * digest) is filed like any other record; nothing checks the digest again.
 *
 * Stages: the staged lists "TSD", "CSD", "OSD" of stages 0, 1 and 2. Writes
 * of the staged lists go to the current stage's list; reads take the
 * current stage's record and then the lower ones'. Sealing a stage files
 * the SHA-256 of its records (item 2 aside) as its item 2 and moves up; the
 * stage is the number of sealed lists.
 *
 * Item handles: ymra_secure_ms_open marks the record (one writer, or any
 * number of readers; a second writer of an item, also of one being
 * created, is refused with error 2), the item calls work through the
 * handle, ymra_secure_ms_close files what the handle wrote (or deleted)
 * into the current stage's list and gives the mark back. A handle belongs
 * to its caller from open to close. The store is in use while any handle
 * is open (stage drops are then refused with error 1); that is a count
 * under the record lock, owned by no task, so any task may close the last
 * handle. The record lock is never held across a call into Quillon except
 * while the store loads and while a close files a record.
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
#define SECURE_MS_E_IN_USE 1u
#define SECURE_MS_E_BUSY 2u
#define SECURE_MS_E_EXISTS 3u
#define SECURE_MS_E_NOT_FOUND 4u
#define SECURE_MS_E_ARGS 5u
#define SECURE_MS_E_NO_HANDLE 7u
#define SECURE_MS_E_MEMORY 8u
#define SECURE_MS_E_UNAVAILABLE 10u
#define SECURE_MS_E_STAGE 15u
#define SECURE_MS_E_REFUSED 16u /* a record refused at load (see above) */

/* Loads the store (once): 1 when it is ready. Called by secure_ms_init and
 * by every open. */
int32_t ymra_secure_ms_prepare(void);
/* The store at start-up (the module API's main task): makes the folders
 * "/SDA" and "/SDA/TSD" when missing, then prepares the store: 1 when it is
 * ready. */
int32_t secure_ms_init(void);
/* Clears a list: every file of its folder removed (also records refused at
 * load) and its items gone, their counters retired so that no copy is taken
 * back. Selector 0..11 clears that list (1..11 only at stage 0, else error
 * 15); SECURE_MS_STAGED the current stage's (stage 1 or 2: what #SECM 2
 * and 4 drop; stage 0's holds the store key: error 15). 1; 0 with error 1
 * while an item handle is open, 5 for another selector. */
int32_t secure_ms_clear(int32_t selector);

typedef struct ymra_secure_ms_item ymra_secure_ms_item;
/* Opens item id (3 and up) of selector (SECURE_MS_STAGED or 0..11) with
 * flags SECURE_MS_WRITE, SECURE_MS_CREATE (implies writing; error 3 when it
 * exists, otherwise 4 when it does not) and SECURE_MS_RESTRICTED (needed
 * for a restricted item, error 2; makes a created item restricted): 1 with
 * *item, or 0 with the last error (2 busy, 5 arguments, 8 memory, 10 store
 * unavailable, 15 a selector past 0 once the store is staged). */
int32_t ymra_secure_ms_open(ymra_secure_ms_item **item, int32_t selector, uint16_t id, uint16_t flags);
/* Files what the handle wrote or deleted and frees it: 1; 0 with error 7
 * for a null handle, or with error 10 when filing failed (the handle stays
 * open). */
int32_t ymra_secure_ms_close(ymra_secure_ms_item *item);
/* Frees a handle without filing anything (after a failed call). */
void secure_ms_abandon(ymra_secure_ms_item *item);
/* The item's length, and with buf (size bytes) its data: 1, or 0 with the
 * last error (2 for a restricted item, 4 for a deleted one). */
int32_t ymra_secure_ms_item_read(ymra_secure_ms_item *item, uint32_t size, uint8_t *buf, uint32_t *len);
/* Replaces the item's data (a writer's handle; filed at close). With a
 * session key the data is decrypted by Quillon (AES-CBC, zero IV; len a
 * multiple of 16) before it is sealed, so the plain data never reaches the
 * normal world. 1, or 0 with the last error. */
int32_t ymra_secure_ms_item_write(ymra_secure_ms_item *item, const uint8_t *data, uint32_t len,
                                  const ymra_crypto_sym_ctx *session_key);
/* Makes a created item (restricted) of the content of a Quillon key blob
 * (n bytes of it), opened only inside Quillon. */
int32_t secure_ms_item_write_blob(ymra_secure_ms_item *item, const uint8_t *blob, uint32_t blob_len, uint32_t n);
/* Marks the item deleted at close (a writer's handle; an item of a sealed
 * lower stage: error 2). */
int32_t ymra_secure_ms_item_delete(ymra_secure_ms_item *item);
/* Loads the key kept in the item into an AES context inside Quillon: the
 * key never reaches the normal world. The third argument is 0. */
int32_t ymra_secure_ms_crypto_import(ymra_secure_ms_item *item, const ymra_crypto_sym_ctx *ctx, uint32_t zero);

/* One call each, between an open and a close of its own: */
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
 * inside Quillon. 1, or 0 with the last error. */
int32_t secure_ms_import_key(int32_t selector, uint16_t id, const ymra_crypto_sym_ctx *ctx);
/* Deletes an item (also one whose record was refused at load): 1, or 0
 * with the last error (4: no such item). */
int32_t secure_ms_delete(int32_t selector, uint16_t id);
/* Stage commands: 0 reports; 1 (stage 0) and 3 (stage 1) seal the stage
 * and move up; 2 (stage 1) and 4 (stage 2) drop what that stage holds. 1;
 * 0 with error 15 at the wrong stage (10 when sealing failed, 1 for a drop
 * while an item handle is open); -1 with
 * error 5 for another command. The stage goes to *stage in every case. */
int32_t ymra_secure_ms_stage(uint32_t command, uint8_t *stage);
/* Request parameters of a secure script (command 72): a request from the
 * crypto client's allocator with room for 8 bytes per object given plus
 * size further bytes, and rsp_size bytes of response; entries {u16
 * operation, u16 length, data padded to 4 bytes}, the first object as
 * operation 0 and the second as 1. Start answers the position after the
 * object entries (*request: the payload, for ymra_crypto_request_send and
 * ymra_crypto_free_request), or null without memory; append writes one
 * entry (nothing for length 0) and answers the position after it. */
uint8_t *secure_ms_params_start(const uint32_t *first, const uint32_t *second, uint32_t size, uint32_t rsp_size,
                                uint8_t **request);
uint8_t *secure_ms_params_append(uint8_t *pos, uint16_t op, uint16_t len, const void *data);

/* The last error, cleared by the call. */
uint32_t secure_ms_last_error(void);

#ifdef __cplusplus
}
#endif
#endif
