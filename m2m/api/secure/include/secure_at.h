/*
 * The secure-data AT commands on their own AT task (the feature init also
 * prepares the secure item store at start-up, which loads Quillon).
 *   AT#SECW=<id>,<list>,<letters>[,<hexdata>]  writes an item (letters W, N
 *                      create, A restricted, R, T, C, E), answers
 *                      #SECW: "<hexdata>"; without data the uploaded data
 *                      file (at most 256 bytes) is the item
 *   AT#SECEW=<id>,<list>,<letters>,<hexdata>  the same with data encrypted
 *                      under the #SECK session key (AES-CBC, zero IV),
 *                      decrypted only inside Quillon; no line
 *   AT#SECR=<id>[,<list>]  #SECR: "<HEX>"; a restricted ("A") item: ERROR
 *   AT#SECD=<id>[,<list>]  OK (also for an item that does not exist)
 *   AT#SECM?           #SECM: <stage>; AT#SECM=<1..4> the store's stage
 *                      command (1, 3 seal and move up; 2, 4 drop the stage)
 *   AT#SECT=<size>     uploads the data file "/sect_data.der" (the AT
 *                      engine's prompted upload); AT#SECT? its size
 *   AT#SECCK=<path>,<id>  checks a file encrypted (AES-CBC, zero IV) under the
 *                      key of staged item id: data, SHA-256 of the data,
 *                      padding bytes holding their count; AT#SECCK? the last
 *                      checked file name. The key never leaves Quillon.
 *   AT#SECP[=<iv, 32 hex digits>]  hands the data file, the session key
 *                      and the IV to the virtual SIM's personalisation
 *                      (vsim_personalise); until that is part of the image
 *                      the call fails: ERROR, the file stays. Without a
 *                      session key or with an IV of another length: CME
 *                      error 4.
 * An empty list selects the staged list; 0..11 the store's further lists
 * (0 in memory only). #SECK, the session key agreed with the host by P-256
 * ECDH in Quillon:
 *   AT#SECK            the module's key pair made when missing; answers
 *                      #SECK: "<X of the module's public key, 64 hex digits>"
 *   AT#SECK?           the same line, or #SECK: "" while no key pair exists
 *   AT#SECK=?          OK
 *   AT#SECK=<hexkey>   the host's X||Y (at most 128 hex digits, zero-filled
 *                      to 64 bytes): the shared secret, sealed by Quillon,
 *                      becomes the session key; answers the public key line
 *   AT#SECK=<hexkey>,<id>  the same agreement, and the secret stored in the
 *                      new staged item id (restricted, put in by Quillon);
 *                      OK without a line; an existing item: ERROR (the
 *                      session key stays in force)
 * A host point off the curve, a bad hex text or a failed agreement gives
 * ERROR and leaves no session key.
 */
#ifndef SECURE_AT_H
#define SECURE_AT_H

#include <stddef.h>
#include <stdint.h>

#include "ymra_atp.h"
#include "ymra_crypto.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The feature init (image/feature_table.cpp): the AT task and the commands. */
void app_init_SECDATA(ymra_atp_handle_t h);

/* "<name>: \"<HEX>\"" of len bytes (upper-case, two digits a byte) into out:
 * the length, or -1 for more than 256 bytes or too little room. */
int32_t at_hex_answer_line(const char *name, const uint8_t *data, size_t len, char *out, size_t cap);

/* The virtual SIM's personalisation from the data file: 0 with the result
 * in out (*len its capacity in, its length out). A weak stand-in fails
 * until the virtual SIM provides it. */
int32_t vsim_personalise(const char *path, uint32_t size, int32_t have_key, const uint8_t iv[16],
                         const ymra_crypto_sym_ctx *key, uint8_t *out, uint32_t *len);

/* The uploaded data file "/sect_data.der" whole in a new zero-filled block
 * (zelt_free it): 1 with *block and *size; 0 when it cannot be opened or
 * its status read, holds more than 256 bytes, memory is short or the read
 * comes up short (both outputs cleared); -1 for a null argument. */
int32_t ymra_sect_data_read(uint8_t **block, uint32_t *size);

/* The session key agreed by #SECK: 1 with *out set, 0 while there is none. */
int32_t secure_at_session_key(ymra_crypto_sym_ctx *out);

#ifdef __cplusplus
}
#endif
#endif
