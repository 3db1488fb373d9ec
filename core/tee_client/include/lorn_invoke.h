/*
 * Object invocation over the platform API: the normal world's calls of
 * objects in the trusted environment (an operation number and lists of
 * input and output buffers and objects, tee_os.h's convention).
 *
 * Handle ids: a trusted-OS object enters the normal world as an output
 * object and is registered in the driver-object table (veskcom.h) under a
 * handle id owned by the calling module (0: the kernel); releasing the id
 * drops the table's reference, and the last reference tells the trusted OS.
 *
 * Requests (family row 0x10479..0x10482 of application modules, and
 * lorn_invoke_handler_kernel for kernel code):
 *   LORN_REQ_OPEN     (address of an i32): the caller's root connection,
 *                     the client opener, is opened; its handle id out.
 *                     Kernel code may name itself (a1: a NUL-terminated
 *                     name, 0: none) so that a test service has an
 *                     identity apart from the kernel's.
 *   LORN_REQ_INVOKE   (handle id, invoke record): the object's operation;
 *                     the operation's own result is in the record.
 *   LORN_REQ_RELEASE  (handle id): 0, or 1 when not found or not owned.
 * Any other request: -4.
 *
 * The invoke record of an application module keeps the chip's layout (20
 * bytes): u32 op, u32 counts, i32 result (out), u32 entry size (8), u32
 * address of the argument array; one 8-byte entry per argument: a buffer
 * {u32 address, u32 size} (an output's size is its capacity in and the
 * produced size out), an object {i32 handle id, 0} (-1: none; outputs are
 * written). Addresses are 32-bit fields naming the module's memory
 * (zelt_module_address32). Every address must lie in the calling module's
 * window, the target and every input object must be the module's own
 * handle ids, and a call with more than LORN_MAX_INPUT_OBJECTS input
 * objects is refused (-4) before anything is sent. Kernel callers pass
 * lorn_invoke_req with pointer-sized entries (lorn_arg).
 *
 * Credentials: the root connection carries a CBOR map {1: the client value
 * (0 the kernel, 0x500D a module), 2: the calling module's name (modules
 * only), 6: milliseconds since 1970}, so the trusted OS tells modules
 * apart.
 *
 * Results of the transport: 42 no memory for the argument copy, 43 an
 * output object could not be registered, 46 an input object id is not
 * found, 47 the message is too small or an argument lies outside it, -3
 * no memory for a record, -4 a refused request, -7 no credentials, -1 no
 * module behind a user thread. Proxy objects: -92 a bad input object or a
 * failed output wrap, -97 no memory, -98 an unknown control operation.
 */
#ifndef LORN_INVOKE_H
#define LORN_INVOKE_H

#include <stddef.h>
#include <stdint.h>

#include "tee_os.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LORN_REQ_OPEN 0x1047Au
#define LORN_REQ_INVOKE 0x1047Bu
#define LORN_REQ_RELEASE 0x1047Cu
#define LORN_MODULE_ENTRY_BYTES 8u
#define LORN_MODULE_RECORD_BYTES 20u
#define LORN_MAX_INPUT_OBJECTS 15u
#define LORN_NO_OBJECT (-1)
#define LORN_CLIENT_KERNEL 0u
#define LORN_CLIENT_MODULE 0x500Du
#define LORN_CREDENTIALS_BYTES 96u
#define LORN_CLASS_APP_LOADER 3u
#define LORN_KEYMASTER_IMAGE "/firmware/image/Morvane32.mbn"

enum {
  LORN_E_NO_ARGS_MEMORY = 42,
  LORN_E_OUTPUT_OBJECT = 43,
  LORN_E_INPUT_OBJECT = 46,
  LORN_E_MESSAGE = 47,
  LORN_E_NOMEM = -3,
  LORN_E_REFUSED = -4,
  LORN_E_CREDENTIALS = -7,
  LORN_E_NO_MODULE = -1,
  LORN_PROXY_E_OBJECT = -92,
  LORN_PROXY_E_NOMEM = -97,
  LORN_PROXY_E_OP = -98,
};

/* A kernel caller's argument: a buffer {address, size} or an object {id, 0}. */
typedef struct lorn_arg {
  uintptr_t a;
  uintptr_t b;
} lorn_arg;

typedef struct lorn_invoke_req {
  uint32_t op;
  uint32_t counts;
  int32_t result;      /* out: the operation's result */
  uint32_t entry_size; /* sizeof(lorn_arg) */
  lorn_arg *args;
} lorn_invoke_req;

/* The requests of kernel code: OPEN (a0: int32_t *, a1: name or 0), INVOKE (a0: id, a1:
 * lorn_invoke_req *), RELEASE (a0: id). */
int32_t lorn_invoke_handler_kernel(uint32_t request, uintptr_t a0, uintptr_t a1);
/* The three kernel requests by name: open the caller's root connection (name:
 * the caller's identity, or null for the kernel's) into *id, invoke a handle
 * id, release it. Results as lorn_invoke_handler_kernel's. */
int32_t lorn_open_handle(int32_t *id, const char *name);
int32_t lorn_invoke_handle(int32_t id, lorn_invoke_req *req);
int32_t lorn_release_handle(int32_t id);
/* The family row's handler for application modules. */
int32_t lorn_invoke_handler_user(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1,
                                 uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5, uintptr_t a6,
                                 uintptr_t a7, uintptr_t a8, uintptr_t a9);

/* ---- kernel-side objects ------------------------------------------------------ */
/* A handle id as an object: {LORNProxyObj_invoke, record}; the null object
 * without memory. Its last release releases the id. */
BroltObject LORNProxyObj_new(int32_t handle_id);
int32_t LORNProxyObj_invoke(void *record, uint32_t op, BroltArg *args, uint32_t counts);
/* The kernel's client opener: 0 with *opener set, or the error. */
int lorn_get_client_opener(BroltObject *opener);
/* Opens a class through an opener: the object, or the null object. */
BroltObject IOpener_open(BroltObject opener, uint32_t class_id);
int ta_util_open_app_loader(BroltObject *loader);
/* Loads the TA image at path through the app loader: its controller, or
 * the null object. */
BroltObject ta_util_load_ta(const char *path);
/* The credentials map into buf: 0 with *len set; 0 and nothing when size is
 * 0; 2 for a null buffer; 10 when it does not fit; 12 an encoding error. */
int smcInvokeCred_GetCredentials(uint32_t client, const char *module_name, uint8_t *buf, size_t size,
                                 size_t *len);

/* Start-up "lorn_invoke": the table, the family row, and Morvane loaded
 * (a failure is logged and start-up goes on). */
int lorn_invoke(void);
void lorn_invoke_startup(void);

/* Messages sent to the trusted OS since the start (bench, tests). */
uint32_t lorn_invoke_count(void);

#ifdef __cplusplus
}
#endif
#endif
