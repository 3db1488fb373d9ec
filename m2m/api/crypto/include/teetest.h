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
 *   2 gp       u8 step, then the step's fields: one TA loaded from its image
 *              and one GP session with it, as a client of its legacy app
 *              object (op 2)
 *              0 load: the image's path (1..127 bytes): the TA is loaded
 *                (ta_util_load_ta), an earlier one unloaded
 *                  -> i32 0, -2 the image did not load, -3 no legacy app object
 *              1 open [params], 2 invoke u32 command id [params]: up to four
 *                parameters {u8 GP parameter type, u16 n, then the n bytes
 *                of an input, or for an output n is its room}; a value is
 *                8 bytes {a, b}; outputs' rooms add up to TEETEST_GP_MAX_OUT
 *                  -> i32 0 (-1 no TA or no session; else the transport's
 *                     code), and after a 0: u32 the GP result, u32 its
 *                     origin, then per output {u16 n, n bytes}
 *              3 close: the session is closed  -> i32 0, or -1 none open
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
#define TEETEST_GP 2u
#define TEETEST_GP_LOAD 0u
#define TEETEST_GP_OPEN 1u
#define TEETEST_GP_INVOKE 2u
#define TEETEST_GP_CLOSE 3u
#define TEETEST_GP_NONE 0u
#define TEETEST_GP_VALUE_IN 1u
#define TEETEST_GP_VALUE_OUT 2u
#define TEETEST_GP_MEMREF_IN 5u
#define TEETEST_GP_MEMREF_OUT 6u
#define TEETEST_GP_MAX_OUT 7168u

void teetest_init(void);
int teetest_is_live(void);

#ifdef __cplusplus
}
#endif
#endif
