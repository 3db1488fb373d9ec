/*
 * Farrow: the common library of the trusted applications (TAs). The
 * trusted OS loads it once, before any TA, and every TA binds to the
 * functions declared here by name (tee_os.h, Loading). It keeps nothing of
 * its own between TAs: each TA's state lives in its context block, which
 * the trusted OS provides zeroed and points the thread register at
 * (LibraryContext, farrow_internal.h).
 *
 * Calling order of a TA's framework (tee/apps/framework): Farrow_init with
 * the start-up record, GPAppLib_init, GPAppLib_appInit, requests, then
 * GPAppLib_appShutdown and Farrow_release last. After Farrow_release no
 * function of the library may be called.
 *
 * Records. The chip's records carry 32-bit addresses; here every address
 * field is pointer-sized, and these structures are the one place that
 * says so. Nothing of them crosses the monitor call: the trusted OS hands
 * the TA only objects (tee_os.h).
 *
 * Results: the frame's own codes are FARROW_E_* (0 success); the platform
 * API returns 0 or the small negative codes each function names.
 */
#ifndef FARROW_H
#define FARROW_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "farrow_heap.h"
#include "tee_os.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- start-up record --------------------------------------------------------------- */
#define FARROW_INIT_VERSION_2_0 0x00020000u
#define FARROW_INIT_VERSION_2_1 0x00020001u /* what the framework sends */
#define FARROW_DEFAULT_MIN_EXEC_MS 800u     /* version 2.0 records lack the two timeouts */
#define FARROW_DEFAULT_MIN_WAIT_MS 50u

/* One custom property of a TA: a string property of the current-TA set. */
typedef struct TACustomProperty {
  const char *name;
  const char *value;
} TACustomProperty;

/* The TA's property block, copied into library memory at start-up. */
typedef struct TAProperties {
  uintptr_t image_start; /* load address of the TA image */
  uintptr_t code_end;
  uintptr_t data_start;
  uintptr_t data_end;
  uint32_t stack_size;   /* ta_stackSize */
  uint32_t heap_size;    /* ta_heapSize */
  uintptr_t stack_addr;  /* ta_stackAddr: lowest address of the stack */
  uintptr_t heap_addr;   /* ta_heapAddr */
  const uint8_t *identifier; /* 16 bytes: the TA's UUID */
  uint8_t multi_session; /* ta_multiSession */
  const char *version;   /* ta_version */
  const char *description;
  const TACustomProperty *custom_properties;
  uint32_t custom_count; /* TA_CUSTOM_PROPERTIES_NUM */
  uint8_t files_no_persist;
  uint32_t max_storage_files;
  uint8_t crypto_self_test;
  const char *app_name;  /* TA_APP_NAME */
  uint32_t min_exec_timeout_ms;
  uint32_t min_wait_timeout_ms;
  /* Here only: the span of the stack the TA really runs on (its thread's,
   * larger than ta_stackSize), from stack_addr; 0 means stack_size. */
  uintptr_t stack_span;
} TAProperties;

/* What the TA framework passes to Farrow_init. */
typedef struct FarrowInitInfo {
  uint32_t version;            /* major in bits 16-31 (must be 2), minor in 0-15 */
  FarrowHeap *heap;            /* the heap control block the TA image reserves */
  FarrowHeapSlots *heap_slots; /* the TA image's heap slot record */
  BroltObject env;             /* the trusted OS's environment object (one reference moves in) */
  BroltObject framework;       /* the TA's GP entry-point object (one reference moves in) */
  TAProperties props;
} FarrowInitInfo;

/* Codes of the frame. */
#define FARROW_E_NULL_OBJECT 10
#define FARROW_E_KEY_PRESENT 11
#define FARROW_E_NO_MEMORY 12
#define FARROW_E_BAD_ARGUMENT 16
#define FARROW_E_INTEGRITY 20

/* Registration numbers under which Farrow_init registers its objects with
 * the TA's entry-point object (op 3). */
#define FARROW_REG_RECEIVER 4u    /* the object receiver */
#define FARROW_REG_GP_INTERNAL 5u /* the GP internal service (sessions from other TAs) */
#define FARROW_REG_MEMSPACE 6u    /* the memory-space object the trusted OS handed over */

FARROW_API int Farrow_init(const FarrowInitInfo *info); /* 0, or 1 */
FARROW_API int Farrow_release(void);                    /* 1 */

/* ---- object lists ---------------------------------------------------------------------
 * A circular doubly linked list of (32-bit key, object) nodes, each
 * holding one reference of its object; keys are unique. */
typedef struct ObjectListNode ObjectListNode;
typedef struct ObjectList {
  ObjectListNode *next;
  ObjectListNode *prev;
} ObjectList;
struct ObjectListNode {
  ObjectListNode *next;
  ObjectListNode *prev;
  uint32_t key;
  BroltObject obj;
};
FARROW_API void ObjectList_init(ObjectList *list);
/* The object under key with a new reference for the caller, or the null object. */
FARROW_API BroltObject ObjectList_find(ObjectList *list, uint32_t key);
/* 0; FARROW_E_NULL_OBJECT, FARROW_E_KEY_PRESENT or FARROW_E_NO_MEMORY. */
FARROW_API int ObjectList_append(ObjectList *list, uint32_t key, BroltObject obj);
FARROW_API void ObjectList_clear(ObjectList *list);

/* The library's stored 32-byte integrity value: 0 and *written = 32;
 * FARROW_E_BAD_ARGUMENT or FARROW_E_INTEGRITY. */
FARROW_API int integrity_get_module_mac(uint8_t *buffer, size_t size, size_t *written);
/* The library's allocator for code that wants plain functions. */
FARROW_API void *farrow_zalloc(size_t n);
FARROW_API void farrow_free(void *p);

/* Little-endian words of the records exchanged with listeners and clients,
 * read and written byte by byte at any alignment. */
static inline uint32_t farrow_rd32(const void *p) {
  const uint8_t *b = (const uint8_t *)p;
  return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}
static inline void farrow_wr32(void *p, uint32_t v) {
  uint8_t *b = (uint8_t *)p;
  b[0] = (uint8_t)v;
  b[1] = (uint8_t)(v >> 8);
  b[2] = (uint8_t)(v >> 16);
  b[3] = (uint8_t)(v >> 24);
}
static inline uint64_t farrow_rd64(const void *p) {
  return (uint64_t)farrow_rd32(p) | (uint64_t)farrow_rd32((const uint8_t *)p + 4) << 32;
}
static inline void farrow_wr64(void *p, uint64_t v) {
  farrow_wr32(p, (uint32_t)v);
  farrow_wr32((uint8_t *)p + 4, (uint32_t)(v >> 32));
}

/* ---- objects --------------------------------------------------------------------------- */
static inline int32_t brolt_invoke(BroltObject o, uint32_t op, BroltArg *args, uint32_t counts) {
  return o.invoke ? o.invoke(o.context, op, args, counts) : TEE_OS_ENOCLASS;
}
static inline void brolt_retain(BroltObject o) {
  if (o.invoke) o.invoke(o.context, BROLT_OP_RETAIN, 0, 0);
}
static inline void brolt_release(BroltObject *o) {
  if (o->invoke) o->invoke(o->context, BROLT_OP_RELEASE, 0, 0);
  o->invoke = 0;
  o->context = 0;
}
static inline int brolt_is_null(BroltObject o) { return o.invoke == 0; }

/* Opens a service by class id through the environment: 0 and *out, the
 * environment's code, or 1 when it succeeded with a null object. */
FARROW_API int32_t vesk_open(uint32_t class_id, BroltObject *out);
/* The cached object of the class (opened on first use), with a reference
 * for the caller; the null object when it cannot be had. */
FARROW_API void vesk_open_singleton(BroltObject *out, uint32_t class_id);
FARROW_API int32_t broltExit(int32_t code);
/* Ends the TA through the environment; never returns. */
FARROW_API __attribute__((noreturn)) void vesk_err_fatal(void);
FARROW_API void vesk_register_sink(BroltObject *out);
FARROW_API int32_t Halvard_Ioctl(uint32_t a, uint32_t b, uint32_t c);

/* The state broltServerLoop and its channel share. */
typedef struct BroltServerState {
  uint32_t op;
  uint32_t counts;
  int32_t result;
  uint32_t outputs_pending;
  BroltObject channel;
  BroltObject target;
  BroltArg args[16];
} BroltServerState;
FARROW_API int32_t broltServerLoop(BroltServerState *state);

/* ---- supervisor calls ------------------------------------------------------------------ */
FARROW_API int32_t vesk_syscall(int32_t number, uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4,
                                uintptr_t w5, uintptr_t w6);
FARROW_API void vesk_syscall64(uint64_t *result, int32_t number, uintptr_t w1, uintptr_t w2, uintptr_t w3,
                               uintptr_t w4);
FARROW_API int32_t vesk_is_sw_fuse_blown(uint32_t fuse, uint8_t *blown, uint32_t size);
FARROW_API int32_t vesk_blow_sw_fuse(uint32_t fuse);
FARROW_API int vesk_is_true(uint32_t word); /* call -31: 1 or 0 */
FARROW_API int32_t vesk_ssd_decrypt_img(uintptr_t a, uintptr_t b);
FARROW_API int32_t vesk_get_secure_state(uint32_t state[2]);
FARROW_API int32_t vesk_cfg_getpropval(const char *name, uint32_t name_size, uint32_t reserved, void *value,
                                       uint32_t value_size, uint32_t *detail);
FARROW_API int32_t vesk_get_tz_app_id(uint8_t *buffer, uint32_t length);
FARROW_API int32_t vesk_set_bandwidth(const char *client, uint32_t client_len, uint32_t resource, uint32_t level,
                                      uint32_t reserved);
FARROW_API int32_t vesk_km_init(uint32_t w);
FARROW_API int32_t vesk_km_open(uint32_t w); /* call -106 */
FARROW_API int32_t vesk_km_cmd_service(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e);
FARROW_API int32_t vesk_km_getkey(uintptr_t a, uintptr_t b, uintptr_t c);
FARROW_API int32_t vesk_km_close(uint32_t w); /* call -109 */
FARROW_API int32_t vesk_km_deinit(uint32_t w);
FARROW_API int32_t vesk_query_rpmb_enablement(uint32_t *out);

/* Bulletin board between TAs. */
typedef struct vesk_bb_message {
  void *message;
  uint32_t length;
  char category[TEE_OS_BB_CATEGORY_BYTES];
} vesk_bb_message;
FARROW_API int32_t vesk_bulletin_board_post(vesk_bb_message *m);
FARROW_API int32_t vesk_bulletin_board_read(vesk_bb_message *m, char sender[TEE_OS_BB_SENDER_BYTES]);

/* ---- listeners, key derivation ------------------------------------------------------- */
#define FARROW_LISTENER_FS 10u
#define FARROW_LISTENER_TIME 11u
#define FARROW_LISTENER_WAIT 0x1100u
#define FARROW_LISTENER_GPFS 0x7000u
/* 0, -2 when the listener refused (service answer 3), -1 otherwise. */
FARROW_API int vesk_request_service(uint32_t listener, const void *request, uint32_t request_len, void *response,
                                    uint32_t response_len);
FARROW_API int vesk_get_listener_size(uint32_t listener, uint32_t *size);
FARROW_API int vesk_get_listener_buffer_size(uint32_t listener, uint32_t *size);
/* 0, -1 when the service refused (answer 2), -3 otherwise. A null key is the hardware key. */
FARROW_API int vesk_kdf(const void *key, uint32_t key_len, const void *label, uint32_t label_len,
                        const void *context, uint32_t context_len, void *output, uint32_t output_len);
/* Random bytes from the trusted OS: the count written (0 when it cannot be had). */
FARROW_API uint32_t vesk_prng_getdata(void *buffer, uint32_t length);

/* ---- log --------------------------------------------------------------------------------- */
#define VESK_LOG_TRACE 0x1u
#define VESK_LOG_FS 0x3u
#define VESK_LOG_SELFTEST 0x4u
#define VESK_LOG_ERROR 0x8u
#define VESK_LOG_FATAL 0x10u
#define VESK_LOG_DEFAULT_MASK 0x18u
FARROW_API void vesk_log(uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
FARROW_API void vesk_vlog(uint32_t level, const char *format, va_list ap);
FARROW_API void vesk_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
FARROW_API void vesk_log_set_mask(uint32_t mask);
FARROW_API uint8_t vesk_log_get_mask(void);
FARROW_API void vesk_log_emit(const char *format, va_list ap);
/* The text as it stands, without level test or prefix, cut at
 * TEE_OS_LOG_MAX_TEXT (formatted lines carry at most 159 characters). */
FARROW_API void vesk_log_write(const char *text, uint32_t length);

/* ---- time -------------------------------------------------------------------------------- */
FARROW_API int32_t time_getutcsec(uint32_t out[2]);  /* {seconds, fraction} */
FARROW_API int32_t time_getsystime(uint32_t out[9]); /* the calendar record */
FARROW_API int32_t time_getmsec(void);
FARROW_API int32_t time_end(void);
FARROW_API int time_is_leap_year(uint32_t year);
FARROW_API uint64_t vesk_get_uptime(void); /* milliseconds since start */
FARROW_API void vesk_cy_wait(uint32_t mode);
FARROW_API void vesk_cy_reset(void);
FARROW_API uint64_t *vesk_cy_context(void);

/* ---- heap and memory ------------------------------------------------------------------- */
FARROW_API void *vesk_malloc(uint32_t size);                /* zero-filled */
FARROW_API void *vesk_realloc(void *block, uint32_t size);  /* growth zero-filled */
FARROW_API void vesk_free(void *block);
/* {total, used, free, header bytes, slack, largest free run}: 0, or -1. */
FARROW_API int vesk_query_heap_info(uint32_t info[6]);
FARROW_API uint32_t memscpy(void *dst, uint32_t dst_size, const void *src, uint32_t len);
FARROW_API uint32_t memsmove(void *dst, uint32_t dst_size, const void *src, uint32_t len);
FARROW_API void *vesk_memset(void *dst, int value, uint32_t len);
FARROW_API int vesk_memcmp_ct(const void *a, const void *b, uint32_t len);
FARROW_API int timesafe_memcmp(const void *a, const void *b, uint32_t len);

/* ---- device and platform services -------------------------------------------------------- */
FARROW_API uint32_t vesk_get_device_info_word(void);
FARROW_API uint32_t vesk_read_serial_num(void);
FARROW_API int32_t vesk_get_device_uuid(uint8_t *buffer, uint32_t *size);
FARROW_API int32_t vesk_get_trusted_os_component_version(uint8_t *buffer, uint32_t *size);
FARROW_API int32_t vesk_get_fw_component_version(uint8_t *buffer, uint32_t *size);
FARROW_API int vesk_is_s_tag_area(uint32_t tag, uint64_t start, uint64_t end);
FARROW_API int vesk_is_ns_range(const void *address, uint64_t length);
FARROW_API uint32_t vesk_vm_mem_count(uint32_t tag);
FARROW_API int32_t vesk_tag_mem(uint32_t tag, uint64_t start, uint64_t size);
FARROW_API int vesk_get_fips_info(uint32_t kind, void *buffer, size_t size, size_t *written);
FARROW_API int32_t vesk_macc_sign_service_data(const void *data, uint32_t len, void *sig, uint32_t size,
                                               uint32_t *written);
FARROW_API int32_t vesk_macc_authenticate_device(const void *a, uint32_t a_len, const void *b, uint32_t b_len,
                                                 const void *c, uint32_t c_len, void *sig, uint32_t size,
                                                 uint32_t *written);
FARROW_API int32_t vesk_macc_process_data(const void *a, uint32_t a_len, const void *b, uint32_t b_len, void *out,
                                          uint32_t size, uint32_t *written);
FARROW_API int32_t vesk_macc_get_ecc_public_key_point(uint32_t kind, void *buffer, uint32_t size, uint32_t *written);
FARROW_API int vesk_fuse_read(uint32_t address, uint32_t row, uint32_t value[2], uint32_t *status);
FARROW_API int vesk_fuse_write(uint32_t address, const uint32_t value[2], uint32_t unused, uint32_t *status);
FARROW_API int vesk_tlmm_get_gpio_id(const char *name, uint32_t *id);
FARROW_API int vesk_tlmm_release_gpio_id(uint32_t id);
FARROW_API int vesk_tlmm_config_gpio_id(uint32_t id, const uint32_t config[3]);
FARROW_API int vesk_tlmm_gpio_id_out(uint32_t id, uint32_t value);
FARROW_API int vesk_tlmm_gpio_id_in(uint32_t id, uint32_t *value);
FARROW_API int vesk_tlmm_select_gpio_id_mode(uint32_t id, uint32_t mode, ...);
FARROW_API int vesk_spin(uint32_t microseconds);
FARROW_API int32_t vesk_dcache_clean_region(void *address, uint32_t length);
FARROW_API int32_t vesk_dcache_flush_region(void *address, uint32_t length);
FARROW_API int32_t vesk_dcache_inval_region(void *address, uint32_t length);
FARROW_API int vesk_register_shared_buffer(const void *address, uint64_t size);
FARROW_API int vesk_deregister_shared_buffer(const void *address);
FARROW_API int vesk_prepare_shared_buf_for_nosecure_read(const void *address, uint64_t size);
FARROW_API int vesk_prepare_shared_buf_for_secure_read(const void *address, uint64_t size);
FARROW_API int vesk_disable_all_interrupts(uint32_t *previous);
FARROW_API int vesk_set_intmask(uint32_t mask);
FARROW_API int vesk_get_intmask(uint32_t *mask);
FARROW_API int vesk_trans_ns_addr(uint32_t first, uint32_t second, uint32_t *result);
FARROW_API int vesk_secure_message(uint32_t id1, uint32_t id2, const void *in, uint32_t in_len, void *out,
                                   uint32_t *out_len);
FARROW_API int vesk_authenticate_decrypt_message(uint32_t id1, uint32_t id2, const void *in, uint32_t in_len,
                                                 void *out, uint32_t *out_len);
FARROW_API uint32_t vesk_encapsulate_inter_app_message(const char *dest, const void *msg, uint32_t len, void *out,
                                                       uint32_t *out_len);
FARROW_API uint32_t vesk_decapsulate_inter_app_message(char source[128], const void *msg, uint32_t len, void *out,
                                                       uint32_t *out_len);

#ifdef __cplusplus
}
#endif
#endif
