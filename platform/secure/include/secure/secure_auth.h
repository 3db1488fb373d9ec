/*
 * Image authentication of the secure monitor stand-in: the four calls
 * through which the image has a module image checked before it runs.
 *
 * A session per image number (0 to SECURE_AUTH_IMAGES - 1):
 *  - SECURE_FN_AUTH_INIT (image, physical address of the metadata): the
 *    metadata is the image's 52-byte ELF header (32-bit layout) and its
 *    program headers, right behind it, followed by the hash segment. The
 *    monitor copies it; it must name one loadable segment and one hash
 *    segment (flags bits 24 to 26 equal 2) of SECURE_AUTH_MAC_BYTES.
 *  - SECURE_FN_AUTH_MEM (image, physical address of the code, size): where
 *    the loadable segment lies in memory; the segment's file size must fit.
 *  - SECURE_FN_AUTH_RESET (image): computes the check: the hash segment must
 *    hold HMAC-SHA-256 under the module key over the header and program
 *    headers followed by the segment's file bytes in memory, and the module
 *    preamble at the start of the code must not state more code than the
 *    signed bytes hold.
 *  - SECURE_FN_AUTH_CHECK (image): result word 0 when the image passed, 1
 *    when it did not; ends the session.
 * Each call answers SECURE_OK with result word 0 when it was carried out,
 * SECURE_E_INVALID for bad arguments or buffers, SECURE_E_FAILURE when a
 * step is called out of order.
 *
 * The module key: "<state>/secure/module_auth.key" when the state folder
 * holds one, else the SDK's development key (the file the build's
 * ZELT_MODULE_SIGNING_KEY setting names, sdk/keys/module_dev.key by
 * default). A key file is text: 64 hexadecimal digits; lines starting with
 * '#' are comments.
 */
#ifndef SECURE_SECURE_AUTH_H
#define SECURE_SECURE_AUTH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SECURE_FN_AUTH_INIT 0x02000201u
#define SECURE_FN_AUTH_MEM 0x02000202u
#define SECURE_FN_AUTH_RESET 0x02000205u
#define SECURE_FN_AUTH_CHECK 0x02000206u

#define SECURE_AUTH_IMAGES 32u
#define SECURE_AUTH_KEY_BYTES 32u
#define SECURE_AUTH_MAC_BYTES 32u
#define SECURE_AUTH_MAX_SEGMENTS 16u
#define SECURE_AUTH_KEY_FILE "secure/module_auth.key"

/* Registers the four calls and loads the module key from the state folder
 * (null or "": the development key). Called by the boot stand-in before
 * the image runs; calling it again reloads the key and clears sessions.
 * Returns 0, or -1 when the state folder's key file is there but unusable
 * (the service then refuses every image). */
int secure_auth_start(const char *state_dir);

/* Sets the module key directly (tests); len must be SECURE_AUTH_KEY_BYTES. */
int secure_auth_set_key(const uint8_t *key, size_t len);

/* Parses a key file's text into 32 bytes: 0, or -1. */
int secure_auth_parse_key(const char *text, uint8_t key[SECURE_AUTH_KEY_BYTES]);
/* The same for a key of `bytes` bytes (hexadecimal digits, which may be
 * split over lines; '#' lines are comments): 0, or -1. */
int secure_parse_key_text(const char *text, uint8_t *key, size_t bytes);

/* HMAC-SHA-256 of the concatenation of two byte strings. */
void secure_auth_hmac(const uint8_t *key, size_t key_len, const uint8_t *a, size_t a_len, const uint8_t *b,
                      size_t b_len, uint8_t mac[32]);

typedef struct secure_auth_stats {
  uint32_t passed;  /* images that passed the check */
  uint32_t refused; /* images checked that did not */
  uint32_t key_from_state; /* 1 when the key came from the state folder */
} secure_auth_stats;
void secure_auth_stats_get(secure_auth_stats *out);

#ifdef __cplusplus
}
#endif
#endif
