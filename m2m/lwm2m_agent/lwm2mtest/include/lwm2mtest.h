/*
 * lwm2mtest: the LWM2M client's test service behind the diagnostic port. A
 * dispatch table of subsystem LWM2MTEST_DIAG_SUBSYS_ID (subsystem command
 * 0x4B), live only when LWM2MTEST_ENABLE_FILE holds "1" when the service
 * starts (start-up entry "lwm2mtest"); otherwise the subsystem is unknown to
 * the port. tools/diag/diag_tool.py speaks it ("lwm2mtest ...").
 *
 * Commands run on the module-API task "lwm2mtest" (made on the first
 * command), which takes a slot of the agent task table for the agent it
 * loads; the diagnostic task waits for each at most
 * LWM2MTEST_WAIT_MS and answers -16 while an earlier one still runs.
 *
 * Every request is {0x4B, LWM2MTEST_DIAG_SUBSYS_ID, u16 command} and the
 * command's fields; every response echoes those four bytes and carries a
 * 32-bit result first. Fields are little-endian. A request of the wrong
 * length is answered "bad length" (0x15), bad field values "bad
 * parameters" (0x14).
 *
 *   0 load   char code[4] (carrier code, NUL-padded)
 *                  -> i32 result, i32 agent id, u32 custom mode,
 *                     u32 working directory (20 CUR, 10 BST, 0 DEF, 100 none),
 *                     u32 instance files loaded, u32 files that failed
 *   1 req    u8 who (0 the client, 1 the bootstrap server, 2 a server),
 *            u16 short server id, u8 method (0 read, 1 write, 2 post,
 *            3 delete, 4 observe, 5 cancel), i32 content format, i32 accept,
 *            u16 path bytes, u16 query bytes, u16 payload bytes, then those
 *                  -> i32 result, i32 code, i32 content format,
 *                     u16 payload bytes, payload
 *   2 save                -> i32 result, u32 instances saved
 *   3 tree                -> i32 result, u32 objects, u32 instances,
 *                            u32 resources, u32 store objects, u32 store instances,
 *                            u32 n, n x {u16 object, u16 instance}
 *   4 cc_get u32 parameter      -> i32 result, u32 value
 *   5 cc_set u32 parameter, u32 value -> i32 result
 *   6 coap   u8 action (1 start, 0 stop, 2 status), u32 bench bytes
 *                  -> i32 result, u32 IPv4 port, u32 transactions,
 *                     u32 pool blocks in use, u32 Observe registrations,
 *                     u32 cached server addresses
 *            start: PDP context 1 up for the task, the task's CoAP instance
 *            (6001 and 6011 plus its slot) on the loaded client, every
 *            Security instance's URI resolved and kept (their datagrams
 *            are let in), and /bench: that many bytes (at most 65,536; 0
 *            none) of a fixed pattern that GET reads and PUT replaces. Between commands the task then waits on its
 *            sockets and serves them. A stand-in for the agents' start.
 *
 * Results: 0 or the call's own code; -3 before load; -16 busy.
 */
#ifndef LWM2MTEST_H
#define LWM2MTEST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2MTEST_DIAG_SUBSYS_ID 79u
#define LWM2MTEST_ENABLE_FILE "/nv/item_files/test/lwm2mtest"
#define LWM2MTEST_WAIT_MS 10000u
#define LWM2MTEST_PAYLOAD_MAX 1024u

enum lwm2mtest_cmd {
  LWM2MTEST_LOAD = 0,
  LWM2MTEST_REQ = 1,
  LWM2MTEST_SAVE = 2,
  LWM2MTEST_TREE = 3,
  LWM2MTEST_CC_GET = 4,
  LWM2MTEST_CC_SET = 5,
  LWM2MTEST_COAP = 6,
  LWM2MTEST_CMD_COUNT
};

#define LWM2MTEST_NOT_LOADED (-3)
#define LWM2MTEST_BUSY (-16)

/* Start-up init function (entry "lwm2mtest"): registers the table when the
 * enable file says so. */
void lwm2mtest_init(void);
int lwm2mtest_is_live(void);

/* The image's LWM2M start readies the agents' task table at boot; a load
 * that ran before it would have its slot wiped under it. With a gate set,
 * load answers LWM2MTEST_BUSY until the gate reads 1 (the start has
 * finished); a caller tries again. Without one (no start in the
 * composition), load readies the table itself at once. */
void lwm2mtest_set_start_gate(int32_t (*finished)(void));

#ifdef __cplusplus
}
#endif
#endif
