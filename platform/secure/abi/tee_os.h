/*
 * The trusted OS as the secure world's own code sees it: the common
 * library Farrow and the trusted applications (TAs) built on it. This
 * header is the whole contract between that code (tee/) and the trusted
 * OS (the stand-in in platform/secure): tee/ includes no other platform
 * header, and the stand-in relies on nothing of Farrow or a TA but what
 * is written here.
 *
 * ---- Objects -------------------------------------------------------------
 * Every service is an object {invoke, context}. invoke(context, op, args,
 * counts) returns 0 on success. Only the low 16 bits of op count; op
 * 0xFFFE retains and 0xFFFF releases a reference. args is an array of
 * BroltArg slots in the order input buffers, output buffers, input
 * objects, output objects; counts packs the four numbers (BroltCounts).
 * An output buffer's size is its capacity on entry and the bytes written
 * on return. An output object slot carries one reference for the caller.
 * Address and size fields are pointer-sized here (the chip has 32-bit
 * ones); nothing of this layout leaves the process.
 *
 * Remote objects: every object the trusted OS hands a TA (the
 * environment, services opened by class, objects of other TAs, the
 * normal world's objects) is {broltIPC, handle}: Farrow's broltIPC with
 * the TA's handle of it as context. broltIPC makes supervisor call -243
 * (TEE_OS_SVC_BROLT_IPC). The handle's references are the TA's: op 0xFFFE
 * and 0xFFFF on it count them, the last release drops it. Objects a TA
 * hands out (output objects, input objects of a -243 call) are its local
 * objects; the trusted OS calls their invoke on the TA's own thread only
 * and retains and releases them itself there, so the high result word of
 * -243 (the objects the OS kept) is always 0.
 *
 * Results the trusted OS gives on its objects: TEE_OS_* below.
 *
 * ---- Supervisor calls ------------------------------------------------------
 * A call is a number (negative) and up to six argument words; the result
 * is r0, a second word in r1 (calls -1 and -243). Farrow issues it through
 * the gate the trusted OS installs (vesk_svc_gate): the registers r0..r12
 * of tee_os_svc_regs, the number in r0, the words in r4..r9; after the
 * call r0 holds the result (its low 32 bits count) and r1 the high word.
 * Words that carry pointers are host pointers. The calls and their words
 * are listed under TEE_OS_SVC_*.
 *
 * ---- Loading -----------------------------------------------------------
 * An image is an ELF shared object for this host in a signed wrapper
 * (tools/teesign; secure/tee_image.h has the layout). The trusted OS
 * checks the tag, writes the ELF bytes into a sealed memory file and
 * dlopens that, so what runs is the bytes it checked.
 *
 * Farrow (wrapper name "Farrow") is loaded first, with RTLD_GLOBAL, so
 * TAs bind to its functions by name (a TA needs no DT_NEEDED entry, and
 * one naming Farrow's soname is satisfied by it); a TA loaded before it
 * is refused. Farrow must export:
 *   - broltIPC: the invoke function of remote objects (BroltInvoke);
 *   - vesk_svc_gate: a tee_os_svc_fn variable that the trusted OS sets to
 *     its supervisor-call entry right after loading, before any TA runs;
 *   - vesk_tpidruro: a thread-local void * (the thread register,
 *     TEE_OS_THREAD_LOCAL: initial-exec), which the trusted OS sets on
 *     each TA's thread to that TA's context block before any of the TA's
 *     code runs (ELF constructors included). Farrow keeps no other
 *     thread-local data.
 * Farrow is never started through an entry of its own and never
 * unloaded.
 *
 * A TA must export:
 *   - TA_METADATA: NUL-terminated text of key=value fields separated by
 *     ';'. n=<name> is required and must equal the wrapper's name;
 *     s=<hexadecimal class id> names the class its module object serves
 *     (optional); u=<32 hexadecimal digits> gives the 16-byte identifier
 *     other TAs open GP sessions with (optional). Other keys are kept and
 *     not read.
 *   - CElfFile_invoke: its entry object's invoke. The trusted OS invokes
 *     it once, op 0 with counts 0x1200: input object 0 the environment
 *     object, input object 1 the memory-space object, output object 0 the
 *     module object; result 0, else the load fails and the image is
 *     unloaded.
 * The module object: op 0, counts 0x1101 (input buffer: the 4-byte class
 * id, input object: the caller's credentials, output object: the opened
 * object) opens an object (class 0: the legacy app object); op 1 (counts
 * 0) shuts the TA down, after which the trusted OS dlcloses it. After a
 * successful start the trusted OS registers the wait service (IWait) with
 * the TA: legacy app object op 3 with id 4 gives the TA's receiver, whose
 * op 0 (counts 0x101: 4-byte kind 1, the object) takes it.
 *
 * ---- Execution -------------------------------------------------------------
 * Each TA has its own host thread (1 MiB of stack); all of its code runs
 * there, one invocation at a time (calls back into the same TA within
 * one invocation nest on that thread). A TA busy in another caller's
 * invocation answers TEE_OS_EBUSY. While a TA runs, the normal world's
 * processor waits, as on the chip; a listener request (class 48) parks
 * the TA's thread until the normal world has answered. The TA's context
 * block is TEE_OS_CONTEXT_BYTES, zeroed at load, never moved or freed
 * while the TA is loaded.
 */
#ifndef TEE_OS_H
#define TEE_OS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- objects ---------------------------------------------------------------- */
typedef union BroltArg BroltArg;
typedef int32_t (*BroltInvoke)(void *context, uint32_t op, BroltArg *args, uint32_t counts);
typedef struct BroltObject {
  BroltInvoke invoke; /* null: the null object */
  void *context;
} BroltObject;
typedef struct BroltBuf {
  void *ptr;
  size_t size;
} BroltBuf;
union BroltArg {
  BroltBuf b;
  BroltObject o;
};
typedef uint32_t BroltCounts;

#define BROLT_OP_MASK 0xFFFFu
#define BROLT_OP_RETAIN 0xFFFEu
#define BROLT_OP_RELEASE 0xFFFFu
#define BROLT_COUNTS(bi, bo, oi, oo) \
  ((BroltCounts)(((bi) & 0xFu) | ((bo) & 0xFu) << 4 | ((oi) & 0xFu) << 8 | ((oo) & 0xFu) << 12))
#define BROLT_COUNTS_BI(c) ((uint32_t)(c) & 0xFu)
#define BROLT_COUNTS_BO(c) (((uint32_t)(c) >> 4) & 0xFu)
#define BROLT_COUNTS_OI(c) (((uint32_t)(c) >> 8) & 0xFu)
#define BROLT_COUNTS_OO(c) (((uint32_t)(c) >> 12) & 0xFu)
#define BROLT_COUNTS_TOTAL(c) \
  (BROLT_COUNTS_BI(c) + BROLT_COUNTS_BO(c) + BROLT_COUNTS_OI(c) + BROLT_COUNTS_OO(c))

/* Results of the trusted OS's objects. */
#define TEE_OS_OK 0
#define TEE_OS_ERROR 1          /* the operation failed */
#define TEE_OS_EINVAL 2         /* unknown op, wrong counts or a buffer of the wrong size */
#define TEE_OS_ELISTENER 3      /* class 48: the listener refused or could not be reached */
#define TEE_OS_ENOCLASS 10      /* no such class or object */
#define TEE_OS_ENOMEM (-97)
#define TEE_OS_EDEFUNCT (-90)   /* the target TA has ended */
#define TEE_OS_EBUSY (-99)      /* the target TA is busy in another invocation */

/* ---- the environment object (input object 0 of the start) ---------------- */
#define TEE_OS_ENV_OPEN 0u /* counts 0x1001: 4-byte class id; output object: the service */
#define TEE_OS_ENV_LOG 1u  /* counts 0x1: the text, its length without terminator (at most 4095) */
#define TEE_OS_ENV_EXIT 2u /* counts 0x1: 4-byte signed code; does not return: the TA has ended */

/* ---- classes a TA opens through the environment object ---------------------
 * Besides these, a class that another loaded TA's metadata names (s=)
 * opens through that TA's module object with the caller's credentials.
 * Ops and counts per class:
 *  11  crypto device: op 1 (0x13: key (empty: the hardware key), label,
 *      context; output), op 2 (0x11: input; output): key material bound to
 *      the device and to the calling TA (its name and identifier are always
 *      mixed in), counter-mode HMAC-SHA-256; outputs of 1 to 4096 bytes,
 *      else 2; op 0 (0x13: 4-byte algorithm 1 AES-128 or 2 AES-256, data,
 *      key; 16-byte output): the data's CMAC.
 *  12  device information: op 0 (0x10: 4-byte word), op 1 (0x10: 8 bytes,
 *      the serial number first), op 2 (0x10: 16-byte device identifier),
 *      op 3 (0x11: 4-byte component; version text).
 *  15  memory ranges: op 0 (0x1: 20 bytes {start u64, length u64, tag}):
 *      1, no tagged areas; op 1 (0x1: 16 bytes {address u64, length u64}):
 *      0 when the range lies outside every TA's image; op 2 (0x11: tag;
 *      4-byte count 0); op 3 (0x1: 20 bytes): 0.
 *  17  random bytes: op 0 (0x10: the output, filled whole).
 *  35, 36, 37  ciphers AES-128, AES-256, three-key triple DES, one context
 *      each: op 0 (0x1: 8 bytes {parameter, value}) sets a value parameter
 *      (2 mode: 0 ECB, 1 CBC, 2 CTR; 3, 6-9 kept), op 1 (0x11: parameter;
 *      4 bytes) reads one; op 2 (0x2: parameter; bytes) sets the key (0)
 *      or the IV (1), op 3 (0x11: 1; the IV, which continues the stream
 *      after a call); op 4 encrypt, op 5 decrypt (0x11: input; output);
 *      op 6 (0) forgets the IV.
 *  38, 39, 40, 46, 47  hashes SHA-1, SHA-256, SHA-224, SHA-384, SHA-512,
 *      and 41, 42, 60, 61  HMAC with SHA-1, SHA-256, SHA-384, SHA-512:
 *      op 0 (0x1: data) update, op 1 (0x10: digest, at least its size)
 *      final and restart, op 6 (0) restart; HMAC op 2 (0x2: parameter 1;
 *      key) sets the key; hash ops 4 and 5 (0x121: input; output, digest;
 *      a cipher context) encrypt or decrypt with the cipher and digest the
 *      ciphertext, answering the digest of all hashed so far.
 *  18  clock: op 0 (0x10: 8 bytes, milliseconds since power-on).
 *  19  data cache: ops 0, 1 (0x10) and 2 (0x1): 0 (nothing to maintain).
 *  23  shared buffers: ops 0 to 3 (0x1: 16 or 8 bytes): 0.
 *  28  fuses, read only: op 0 (0x11: 8 bytes {address, row}; 12 bytes
 *      {value low, value high, status 0}); op 1: 1.
 *  32  GP sessions with other TAs: op 1 (0x1456, as the GP client side
 *      of TA-to-TA sessions lays it out) opens a session with the TA whose
 *      metadata u= is the 16-byte identifier of input buffer 1, through the
 *      object that TA registered with its entry points under number 5.
 *  48  listeners: op 0 (0x12: 4-byte listener id, request; response):
 *      0, 3 when the normal world gave up or the request does not fit the
 *      listener's buffer; op 1 (0x11: 4-byte id; 4-byte buffer size): 0,
 *      or 10 for a listener not registered.
 *  51  busy wait: op 0 (0x1: 4-byte microseconds).
 *  133 (0x85) self-test status and FIPS state: op 0 (0x1: 4-byte state,
 *      kept per TA name across restarts), op 1 (0x10: 4 bytes, the stored
 *      state), op 2 (0x10: 4 bytes, the FIPS flag).
 * The memory-space object (input object 1 of the start) maps no memory
 * objects (op 0 answers 10); the wait service (IWait) op 0 (0x11: 12 bytes
 * {wait ms, cancellation id, unmasked}; 4-byte events, bit 0: cancelled)
 * waits through the normal world's wait listener 0x1100. A credentials
 * object answers op 1 (0x11: name; value): "ccrd" gives a CBOR map
 * {0: byte string, the caller's identity}.
 */
#define TEE_OS_CLASS_APP_LOADER 3u /* the normal world's opener only */
#define TEE_OS_CLASS_CRYPTO_DEVICE 11u
#define TEE_OS_CLASS_DEVICE_INFO 12u
#define TEE_OS_CLASS_MEMORY_RANGES 15u
#define TEE_OS_CLASS_RANDOM 17u
#define TEE_OS_CLASS_CLOCK 18u
#define TEE_OS_CLASS_DCACHE 19u
#define TEE_OS_CLASS_SHARED_BUFFER 23u
#define TEE_OS_CLASS_FUSES 28u
#define TEE_OS_CLASS_GP_INTERNAL 32u
#define TEE_OS_CLASS_LISTENER 48u
#define TEE_OS_CLASS_SPIN 51u
#define TEE_OS_CLASS_SELFTEST 133u /* also the FIPS state, 0x85 */
#define TEE_OS_KDF_MAX_OUTPUT 4096u
#define TEE_OS_LOG_MAX_TEXT 4095u
#define TEE_OS_RECEIVER_ID 4u      /* the TA's object receiver, under its entry points */
#define TEE_OS_GP_INTERNAL_ID 5u   /* the TA's GP internal service, under its entry points */
#define TEE_OS_RECEIVER_KIND_WAIT 1u

/* ---- supervisor calls ---------------------------------------------------------
 * Words in order (w1..w6; unused words 0); the result is r0 unless said.
 *  -1    uptime: r0 low and r1 high word of the milliseconds since power-on.
 *  -9    software fuse query: fuse, u8 *blown, size of it: 0 (blown: 0/1).
 *  -10   software fuse blow: fuse: 0.
 *  -31   yes/no question about one word: 0 (no).
 *  -34   image decryption: refused, -1.
 *  -38   device 11 information: 0, 32-byte record {u32 device id 11, GUID
 *        16, u32 sector size, u32 sectors, u32 0}: fills sector size (512)
 *        and sector count of "<state>/secure/dev11.img".
 *  -40   device 11 read: 0, first sector, count, destination, record: 0.
 *  -41   device 11 write: 0, first sector, count, source, record: 0.
 *  -75   secure state: u32 record[2]: word 0 bit 5 (0x20) set: 0.
 *  -79   ioctl: refused, -1.
 *  -95   configuration property: name, name size with the NUL, 0, 12-byte
 *        record, 12, u32 *detail: the value in the record's third word (its
 *        first word 1, its second 4); 0, or -1 with *detail 1 for a
 *        property not set. From "<state>/secure/ta_config.ini" lines
 *        "name=value" (decimal or 0x hexadecimal); without it only
 *        "Farrow_gppo_rpmb_enablement" exists, 0.
 *  -97   application identifier: buffer, length (32 asked for): SHA-256
 *        of the TA's TA_METADATA text, cut to the length; 0.
 *  -104  crypto-engine bandwidth vote: client name, its length (1 to 32),
 *        resource, level, 0: 0 (the vote is taken), -1 without a name.
 *  -105..-110  key-manager calls: refused, -1.
 *  -114  bulletin board post: message, length, category (9 bytes), 9: 0.
 *  -115  bulletin board read: message, u32 *length, category, 9, sender
 *        (129 bytes), 129: the newest message of the category, its
 *        sender's TA name; 0, or -1 when there is none.
 *  -121  replay-protected memory enablement: u32 *out: 0 written (none).
 *  -243  object call: handle, op, BroltArg *args, counts: r0 the result,
 *        r1 the input objects kept (always 0, see above).
 * Any other number: -1.
 */
#define TEE_OS_SVC_IMMEDIATE 0x1400u
#define TEE_OS_SVC_REGS 13u
typedef struct tee_os_svc_regs {
  uintptr_t r[TEE_OS_SVC_REGS];
} tee_os_svc_regs;
typedef void (*tee_os_svc_fn)(uint32_t immediate, tee_os_svc_regs *regs);

#define TEE_OS_SVC_UPTIME (-1)
#define TEE_OS_SVC_FUSE_QUERY (-9)
#define TEE_OS_SVC_FUSE_BLOW (-10)
#define TEE_OS_SVC_QUESTION (-31)
#define TEE_OS_SVC_DECRYPT_IMAGE (-34)
#define TEE_OS_SVC_DEV11_INFO (-38)
#define TEE_OS_SVC_DEV11_READ (-40)
#define TEE_OS_SVC_DEV11_WRITE (-41)
#define TEE_OS_SVC_SECURE_STATE (-75)
#define TEE_OS_SVC_IOCTL (-79)
#define TEE_OS_SVC_CFG_PROPVAL (-95)
#define TEE_OS_SVC_APP_ID (-97)
#define TEE_OS_SVC_SET_BANDWIDTH (-104)
#define TEE_OS_SVC_KM_FIRST (-105)
#define TEE_OS_SVC_KM_LAST (-110)
#define TEE_OS_SVC_BB_POST (-114)
#define TEE_OS_SVC_BB_READ (-115)
#define TEE_OS_SVC_RPMB_ENABLEMENT (-121)
#define TEE_OS_SVC_BROLT_IPC (-243)

#define TEE_OS_SECURE_STATE_BIT5 0x20u
#define TEE_OS_DEV11_SECTOR_BYTES 512u
#define TEE_OS_DEV11_RECORD_BYTES 32u
#define TEE_OS_BB_CATEGORY_BYTES 9u
#define TEE_OS_BB_SENDER_BYTES 129u
#define TEE_OS_APP_ID_BYTES 32u

/* ---- per-TA context and Farrow's exports -------------------------------------- */
#define TEE_OS_CONTEXT_BYTES 1024u

/* The thread register is a thread-local of the initial-exec model: at a
 * fixed offset from the thread pointer, in the static TLS the loader keeps
 * for libraries opened later (so no dynamic TLS, which the normal world's
 * sanitizer runtime cannot walk). */
#ifdef __cplusplus
#define TEE_OS_THREAD_LOCAL __attribute__((tls_model("initial-exec"))) thread_local
#else
#define TEE_OS_THREAD_LOCAL __attribute__((tls_model("initial-exec"))) _Thread_local
#endif

/* Defined by Farrow; set by the trusted OS (see Loading). */
extern TEE_OS_THREAD_LOCAL void *vesk_tpidruro;
extern tee_os_svc_fn vesk_svc_gate;
int32_t broltIPC(void *handle, uint32_t op, BroltArg *args, uint32_t counts);

/* Defined by each TA. */
int32_t CElfFile_invoke(void *context, uint32_t op, BroltArg *args, uint32_t counts);

/* Exported symbol names, for the loader. */
#define TEE_OS_SYM_METADATA "TA_METADATA"
#define TEE_OS_SYM_ENTRY "CElfFile_invoke"
#define TEE_OS_SYM_IPC "broltIPC"
#define TEE_OS_SYM_GATE "vesk_svc_gate"
#define TEE_OS_SYM_THREAD_REGISTER "vesk_tpidruro"
#define TEE_OS_FARROW_NAME "Farrow"
#define TEE_OS_TA_STACK_BYTES (1024u * 1024u)

#ifdef __cplusplus
}
#endif
#endif
