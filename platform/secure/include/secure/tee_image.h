/*
 * The signed wrapper of a trusted-environment image (Farrow, a trusted
 * application): what tools/teesign writes and the trusted OS checks before
 * it loads anything.
 *
 * Layout (little-endian):
 *   0    magic "VTAI"
 *   4    u32 format version (1)
 *   8    u32 header length (TEE_IMAGE_HEADER_BYTES)
 *   12   u32 length of the ELF shared object
 *   16   name, TEE_IMAGE_NAME_BYTES, NUL-padded: the image's name ("Farrow",
 *        or the TA's, which its metadata n= must repeat)
 *   48   16 bytes zero
 *   64   the ELF shared object
 *   64+n the tag: HMAC-SHA-256 under the TA key over every byte before it
 * Nothing may follow the tag.
 *
 * The TA key: "<state>/secure/ta_auth.key" when the state folder holds
 * one, else the build's development key (the file TEE_TA_SIGNING_KEY
 * names, sdk/keys/ta_dev.key by default); 64 hexadecimal digits, lines
 * starting with '#' are comments (as the module key's file).
 */
#ifndef SECURE_TEE_IMAGE_H
#define SECURE_TEE_IMAGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TEE_IMAGE_MAGIC "VTAI"
#define TEE_IMAGE_VERSION 1u
#define TEE_IMAGE_HEADER_BYTES 64u
#define TEE_IMAGE_NAME_BYTES 32u
#define TEE_IMAGE_TAG_BYTES 32u
#define TEE_IMAGE_KEY_BYTES 32u
#define TEE_IMAGE_MAX_ELF (8u << 20)
#define TEE_IMAGE_KEY_FILE "secure/ta_auth.key"

/* Bytes a wrapper of an ELF of elf_len bytes takes. */
size_t tee_image_wrapped_size(size_t elf_len);

/* Wraps elf into out (room for tee_image_wrapped_size bytes): 0, or -1 for
 * a name that is empty or does not fit, or an ELF that is too large. */
int tee_image_wrap(const uint8_t key[TEE_IMAGE_KEY_BYTES], const char *name, const uint8_t *elf,
                   size_t elf_len, uint8_t *out);

/* What a checked image holds. */
typedef struct tee_image_view {
  char name[TEE_IMAGE_NAME_BYTES + 1];
  const uint8_t *elf;
  size_t elf_len;
} tee_image_view;

/* Checks a wrapper: 0 with *view filled (pointing into image), else one of
 * the reasons below; nothing of a refused image is to be used. */
enum {
  TEE_IMAGE_OK = 0,
  TEE_IMAGE_E_FORMAT = -1, /* too short, bad magic, version, lengths or name */
  TEE_IMAGE_E_TAG = -2,    /* the tag does not match */
  TEE_IMAGE_E_NOT_ELF = -3,
};
int tee_image_check(const uint8_t key[TEE_IMAGE_KEY_BYTES], const uint8_t *image, size_t len,
                    tee_image_view *view);
const char *tee_image_error_text(int code);

#ifdef __cplusplus
}
#endif
#endif
