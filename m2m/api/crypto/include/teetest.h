/*
 * teetest: the firmware's test service for the trusted applications behind
 * the diagnostic port. A dispatch table of subsystem TEETEST_DIAG_SUBSYS_ID
 * (subsystem command 0x4B), live only when TEETEST_ENABLE_FILE holds "1"
 * when the service starts (start-up entry "teetest"); otherwise the
 * subsystem is unknown to the port. tools/diag/teetest.py speaks it
 * ("teetest ...").
 *
 * Every request is {0x4B, TEETEST_DIAG_SUBSYS_ID, u16 command} and the
 * command's fields; every response echoes those four bytes and carries a
 * 32-bit result first. Fields are little-endian.
 *
 *   0 quillon  u16 response length (12..TEETEST_MAX_BYTES), the raw request
 *              (4..TEETEST_MAX_BYTES bytes: u32 command id and its fields)
 *                  -> i32 what ymra_crypto_tz_send gave (0: Quillon
 *                     answered), u16 n, the n response bytes
 *
 * A request of the wrong length is answered "bad length" (0x15).
 */
#ifndef TEETEST_H
#define TEETEST_H

#ifdef __cplusplus
extern "C" {
#endif

#define TEETEST_DIAG_SUBSYS_ID 83u
#define TEETEST_ENABLE_FILE "/nv/item_files/test/teetest"
#define TEETEST_MAX_BYTES 4096u
#define TEETEST_QUILLON 0u

void teetest_init(void);
int teetest_is_live(void);

#ifdef __cplusplus
}
#endif
#endif
