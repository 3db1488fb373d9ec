/*
 * Update-package signatures in the secure monitor stand-in: the secure
 * world holds the maker's public key and answers whether a package's
 * signature is the maker's. The image never holds the key.
 *
 * Call (new convention): SECURE_FN_PKGSIG_VERIFY (record pa, record length
 * SECURE_PKGSIG_RECORD_BYTES): the record is the SHA-256 of the signed
 * bytes (32) followed by the ECDSA P-256 signature as r then s (32 bytes
 * each, big-endian). Result word 0 is 1 when the signature verifies under
 * the key, 0 when it does not (or there is no usable key);
 * SECURE_E_INVALID for a bad buffer or length.
 *
 * The key: "<state>/secure/fota_package.pub" when the state folder holds
 * one, else the build's default (the file the FOTA_PACKAGE_VERIFY_KEY
 * setting names, the tests' key tests/keys/fota_package_test.pub by
 * default). A key file is text: the uncompressed P-256 point (65 bytes, 130
 * hexadecimal digits, which may be split over lines); lines starting with
 * '#' are comments.
 */
#ifndef SECURE_SECURE_PKGSIG_H
#define SECURE_SECURE_PKGSIG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SECURE_FN_PKGSIG_VERIFY 0x02000E01u
#define SECURE_PKGSIG_DIGEST_BYTES 32u
#define SECURE_PKGSIG_SIGNATURE_BYTES 64u
#define SECURE_PKGSIG_RECORD_BYTES 96u
#define SECURE_PKGSIG_KEY_FILE "secure/fota_package.pub"

/* Registers the call and loads the key (null or "" state folder: the
 * default key). 0, or -1 when the state folder's key file is there but
 * unusable (every package is then refused). */
int secure_pkgsig_start(const char *state_dir);

/* The check itself, for callers inside the secure world and tests: 1 when
 * the signature verifies under the loaded key, else 0. */
int secure_pkgsig_verify(const uint8_t digest[SECURE_PKGSIG_DIGEST_BYTES],
                         const uint8_t signature[SECURE_PKGSIG_SIGNATURE_BYTES]);

#ifdef __cplusplus
}
#endif
#endif
