/*
 * The board's hardware key: the secret the trusted OS derives every
 * device-bound key from (its crypto-device service, class 11).
 *
 * "<state>/secure/km_hw.key" (64 hexadecimal digits), made on the first
 * start of a state folder and kept, so keys sealed in one run open in the
 * next; without a state folder a key drawn for this process.
 */
#ifndef SECURE_SECURE_HWKEY_H
#define SECURE_SECURE_HWKEY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SECURE_HWKEY_FILE "secure/km_hw.key"

/* Loads (or makes) the hardware key of the state folder (null or "": a key
 * for this process). Returns 0, or -1 when the key file is there but
 * unusable (every derivation then fails). */
int secure_hwkey_start(const char *state_dir);

/* 0 with the key copied, -1 when there is none usable. */
int secure_hwkey_get(uint8_t out[32]);

#ifdef __cplusplus
}
#endif
#endif
