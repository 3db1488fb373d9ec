/*
 * Key-master service of the secure monitor stand-in: keys that never leave
 * the secure world. The image keeps only a key blob (the key sealed under
 * the board's hardware key) and has data encrypted or decrypted with it.
 *
 * Calls (new convention; every argument one word, physical addresses into
 * simulated RAM, the parameter map a CBOR map with integer keys):
 *  - SECURE_FN_KM_GENERATE (params pa, params length, blob pa, blob room):
 *    a fresh key; result word 0 = blob length (SECURE_KM_BLOB_BYTES).
 *  - SECURE_FN_KM_BEGIN (mode 0 encrypt / 1 decrypt, blob pa, blob length,
 *    params pa, params length): the map carries the 12-byte nonce under
 *    key 58. Result word 0 = operation handle (nonzero).
 *  - SECURE_FN_KM_UPDATE (operation, input pa, input length, output pa,
 *    output room, params pa, params length): result words 0 = bytes
 *    written, 1 = input bytes consumed (always the whole input here). A
 *    decrypting operation holds back the last 16 bytes it has seen (they
 *    may be the tag).
 *  - SECURE_FN_KM_FINISH (operation, output pa, output room, params pa,
 *    params length): encrypting writes the 16-byte tag; decrypting checks
 *    it. Result word 0 = bytes written. Ends the operation either way.
 *  - SECURE_FN_KM_ABORT (operation): ends an operation without output.
 * Encryption output is the ciphertext followed by a 16-byte tag; the
 * cipher is ChaCha20-Poly1305 under the unsealed key.
 *
 * Answers: SECURE_OK; SECURE_KM_E_INVALID_KEY_BLOB (-33) for a blob that
 * does not unseal under this board's hardware key; SECURE_KM_E_VERIFICATION
 * for a decryption whose tag does not match; SECURE_E_INVALID for bad
 * arguments, buffers, output room or handles; SECURE_E_NOMEM when every
 * operation slot is taken.
 *
 * The hardware key: "<state>/secure/km_hw.key" (64 hexadecimal digits),
 * made on the first start of a state folder, so blobs outlive restarts;
 * without a state folder a key drawn for this process.
 */
#ifndef SECURE_SECURE_KM_H
#define SECURE_SECURE_KM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SECURE_FN_KM_GENERATE 0x02000C01u
#define SECURE_FN_KM_BEGIN 0x02000C02u
#define SECURE_FN_KM_UPDATE 0x02000C03u
#define SECURE_FN_KM_FINISH 0x02000C04u
#define SECURE_FN_KM_ABORT 0x02000C05u

#define SECURE_KM_E_INVALID_KEY_BLOB (-33)
#define SECURE_KM_E_VERIFICATION (-30)

#define SECURE_KM_MODE_ENCRYPT 0u
#define SECURE_KM_MODE_DECRYPT 1u
#define SECURE_KM_NONCE_BYTES 12u
#define SECURE_KM_TAG_BYTES 16u
#define SECURE_KM_BLOB_BYTES 64u
#define SECURE_KM_PARAM_NONCE 58u /* map key of the nonce */
#define SECURE_KM_MAX_PARAMS 128u
#define SECURE_KM_MAX_OPERATIONS 8u
#define SECURE_KM_KEY_FILE "secure/km_hw.key"

/* Registers the calls and loads (or makes) the hardware key of the state
 * folder (null or "": a key for this process). Ends open operations.
 * Returns 0, or -1 when the key file is there but unusable (the service
 * then refuses every blob). */
int secure_km_start(const char *state_dir);

/* The next count BEGIN calls answer SECURE_KM_E_INVALID_KEY_BLOB whatever
 * the blob (the control command "secure km reject"). */
void secure_km_reject(uint32_t count);

/* The hardware key, for the secure world's other services (key
 * derivation): 0 with the key copied, -1 when there is none usable. */
int secure_km_hw_key(uint8_t out[32]);

typedef struct secure_km_stats {
  uint32_t generated;   /* keys made */
  uint32_t operations;  /* operations begun */
  uint32_t rejected;    /* BEGIN calls refused for their blob */
  uint32_t open;        /* operations not yet finished */
  uint32_t pending;     /* rejections still to come (secure_km_reject) */
} secure_km_stats;
void secure_km_stats_get(secure_km_stats *out);

#ifdef __cplusplus
}
#endif
#endif
