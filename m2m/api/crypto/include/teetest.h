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
 *   1 km       u8 op, u16 output room (..TEETEST_MAX_BYTES), then up to
 *              five inputs {u16 n, n bytes}: op 0 generate (params), 1
 *              import (params, u32 format, key), 2 export (blob, u32
 *              format), 3 characteristics (blob), 4 a sign or verify
 *              operation (u32 purpose, blob, params, data, and for verify
 *              the signature: the u32 verified flag out), 5 a cipher
 *              operation (u32 purpose, blob, params, data: u16 n and the
 *              begin's output, then the data out)
 *                  -> i32 the service's result, u16 n, the n output bytes
 *              The key master sees teetest as a caller of its own
 *              ("kernel/teetest"): its blobs never open the stores' keys.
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
#define TEETEST_KM 1u

void teetest_init(void);
int teetest_is_live(void);

#ifdef __cplusplus
}
#endif
#endif
