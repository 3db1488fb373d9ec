/*
 * Module-request handler table, kernel-call dispatch, callbacks to modules
 * and the checked copies between module memory and the kernel.
 *
 * Request numbers from PLIX_REQUEST_BASE to PLIX_REQUEST_LAST select one
 * slot each; a subsystem registers one handler for a range at start-up.
 * Words a module passes (p0, p1, the argument block's words) are
 * pointer-sized here: a module pointer travels in them.
 *
 * Callbacks: a kernel-side handler registers a module's function with
 * plix_callback_register and gets one of 64 trampolines back; calling the
 * trampoline with eight words delivers them to the module's callback
 * thread. An equal registration (same id, handler, code and module) gets
 * the same trampoline and counts once more on it. Records live until their
 * last registration is released or the module is unloaded.
 */
#ifndef PLIX_H
#define PLIX_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "rtos/rtos_module.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PLIX_REQUEST_BASE 0x10000u
#define PLIX_REQUEST_LAST 0x10540u
#define PLIX_HANDLER_COUNT 1345u
#define PLIX_REQUEST_LIMIT (PLIX_REQUEST_BASE + PLIX_HANDLER_COUNT) /* 0x10541 */
#define PLIX_NO_ARGS 0x4E415247u /* "GRAN" in memory order */
#define PLIX_ARG_WORDS 10u
#define PLIX_EMPTY_SLOT 29
#define PLIX_CALLBACK_SLOTS 64u
#define PLIX_MODULE_API_ROUTER 0x50000u

typedef int32_t (*plix_handler_t)(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0,
                                  uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4,
                                  uintptr_t a5, uintptr_t a6, uintptr_t a7, uintptr_t a8,
                                  uintptr_t a9);

/* The callback record is the callback message of the module manager. */
typedef rtos_module_callback_message plix_callback_record_t;
typedef void (*plix_trampoline_t)(uintptr_t w0, uintptr_t w1, uintptr_t w2, uintptr_t w3,
                                  uintptr_t w4, uintptr_t w5, uintptr_t w6, uintptr_t w7);

/* ---- handler table ------------------------------------------------------ */
int32_t plix_framework_init(void);
/* Boot calls this on the first kernel thread, before the start-up groups. */
void plix_handler_table_init(void);
int plix_register_handlers(uint32_t first, uint32_t count, plix_handler_t handler);
int plix_register_handlers_nolog(uint32_t first, uint32_t count, plix_handler_t handler);
void plix_register_builtin_handlers(void);
uint32_t plix_builtin_failure_mask(void);
int32_t plix_dispatch(uint32_t index, uintptr_t p0, uintptr_t p1, uintptr_t args);
plix_handler_t plix_handler_at(uint32_t index); /* null when empty or out of range */

/* ---- callbacks ------------------------------------------------------------ */
int plix_callback_register(uint32_t callback_id, uintptr_t word2, uintptr_t word3,
                           uintptr_t module_code, uintptr_t module_handler,
                           uintptr_t *trampoline_out);
void plix_callback_deliver(uint32_t slot, uintptr_t w0, uintptr_t w1, uintptr_t w2, uintptr_t w3,
                           uintptr_t w4, uintptr_t w5, uintptr_t w6, uintptr_t w7);
plix_trampoline_t plix_callback_trampoline(uint32_t slot);
/* Gives back one registration of instance's that trampoline came from
 * (the word plix_callback_register wrote); with its last one the record
 * goes and the slot is free, so a delivery through it is dropped. 0, or -1
 * when instance holds no registration behind that trampoline. */
int plix_callback_release(const rtos_module_instance *instance, uintptr_t trampoline);
/* The module goes away: its records and slots are freed. */
void plix_callback_release_module(const rtos_module_instance *instance);
uint32_t plix_callback_slots_used(void);
uint32_t plix_callback_record_count(void);
uint32_t plix_callback_failure_count(void);

/* Console print of the registration line (at most 255 characters). */
void debug_console_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* ---- kernel-call dispatch and request stacks ------------------------------ */
#define ZELT_REQ_STACKS 10u
#define ZELT_REQ_STACK_BYTES 16384u
/* The timer family's sleep request, which runs on the caller's own kernel stack. */
static const uint32_t zelt_req_own_stack_id = 0x100FFu;
uintptr_t zelt_req_stack_get(uint32_t request);
void zelt_req_stack_release(void);
int zelt_req_stack_pool_init(void);
uint32_t zelt_req_stacks_in_use(void);
int32_t zelt_app_request_dispatch(uint32_t index, uintptr_t p0, uintptr_t p1, uintptr_t p2);
/* The kernel-call entry module code calls. */
int32_t zelt_kernel_call_entry(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t p2);
/* Module API request router (request 0x50000): operation 1 answers 0, 2 a
 * status, 0 routes a request record; others -5. The module API installs its
 * router at start-up; until then operation 1 answers 0, 0 and 2 answer -1. */
typedef int32_t (*plix_router_t)(uintptr_t operation, uintptr_t word, uintptr_t record);
void plix_router_set(plix_router_t router);
/* Calls the installed router as request 0x50000 would (other request
 * families hand a request on to the module API this way). */
int32_t plix_router_call(uintptr_t operation, uintptr_t word, uintptr_t record);

/* ---- checked copies and caller checks ------------------------------------ */
#define ZELT_KERNEL_MODULE ((rtos_module_instance *)(uintptr_t)0xABABABABu)
#define ZELT_KERNEL_MODULE_ID 0xBABABABAu

int zelt_copy_to_user(void *dst_module, size_t dst_size, const void *src_kernel, size_t src_size);
int zelt_copy_to_user_ext(rtos_module_instance *instance, void *dst_module, size_t dst_size,
                          const void *src_kernel, size_t src_size);
int zelt_copy_from_user(void *dst_kernel, size_t dst_size, const void *src_module, size_t src_size);
int zelt_copy_from_user_ext(rtos_module_instance *instance, void *dst_kernel, size_t dst_size,
                            const void *src_module, size_t src_size);
typedef struct zelt_range_check {
  uintptr_t in_range;
  uintptr_t unused;
} zelt_range_check;
zelt_range_check zelt_module_addr_in_range(uintptr_t addr, size_t len);
/* A 32-bit address field of a module's record (records that keep the
 * chip's layout): the one address of the module's memory, its window or its
 * shared window, whose low 32 bits those are and where n bytes fit; 0 when
 * there is none (or low or n is 0). */
uintptr_t zelt_module_address32(const rtos_module_instance *instance, uint32_t low, size_t n);
bool zelt_module_code_contains(uintptr_t addr);
bool zelt_module_data_contains(uintptr_t addr);
/* True for a kernel address: mapped, and in no module's memory. */
bool zelt_mem_addr_is_mapped(uintptr_t addr);

int caller_module_info_get(uint32_t *id, rtos_module_instance **instance);
int caller_module_check(uint32_t id);
int caller_module_copy_in(uint32_t id, rtos_module_instance *instance, void **kbuf, size_t *ksize,
                          const void *src_module, size_t size);
int caller_module_copy_from(uint32_t id, rtos_module_instance *instance, void *kdst, size_t ksize,
                            const void *src_module, size_t size);
int plix_module_buffer_copy(uintptr_t word1, rtos_module_instance *instance, void *dst_module,
                            size_t dst_size, const void *src_kernel, size_t src_size);
int plix_module_buffer_alloc(uintptr_t word1, rtos_module_instance *instance, void **buf,
                             size_t *size, const void *src_kernel, size_t count,
                             rtos_byte_pool *pool);
void *plix_mem_alloc_from_pool(rtos_byte_pool *pool, size_t size);

/* ---- the table of module objects ------------------------------------------
 * What a firmware service made for an application module (a session, a
 * device-information handle), registered under the id the module holds for
 * it and the service's kind, and found again when the module names it. The
 * IP stack's start-up makes the table (plix_module_handle_table_init; made
 * again at a new boot, when every entry is dropped); before that nothing
 * can be registered and nothing is found. An owner's entries go when it
 * stops, after the services' stop hooks have run.
 *
 * Checks: one entry per (id, type); a module's thread registers for that
 * module only, and finds and removes only its own entries (another
 * module's id, or any value that is not one of its ids, finds nothing); a
 * firmware thread reaches every entry. Look-ups copy the entry out. */
#define PLIX_HANDLE_HTTPC_SESSION 3u /* the platform HTTP client's sessions */
#define PLIX_HANDLE_DEVICE_INFO 8u   /* device-information handles */
typedef struct plix_module_object {
  uint32_t id;                     /* what the module holds */
  rtos_module_instance *instance;  /* the owner */
  uint32_t type;
  void *object;                    /* the service's record */
  uintptr_t memory_context;        /* where results for the owner go (the service's choice) */
} plix_module_object;
int plix_module_handle_table_init(void); /* 0, or -1 without memory */
/* 0; -4 for id 0, an owner that is no module instance, or a module's
 * thread registering for another module; -1 when (id, type) is registered
 * already; -3 without memory; -7 before the table exists. */
int plix_module_handle_add(uint32_t id, uint32_t type, rtos_module_instance *owner, void *object,
                           uintptr_t memory_context);
/* 0 with the entry copied to out, -1 when none is found. */
int plix_module_handle_lookup(uint32_t id, uint32_t type, plix_module_object *out);
/* 0, or -2 (with a debug message) when no such entry is found. */
int plix_module_handle_remove(uint32_t id, uint32_t type);
void plix_module_handle_release_module(const rtos_module_instance *owner);
uint32_t plix_module_handle_count(void);
/* The memory context of the entry for (id, type), whoever the caller; 0
 * when none (a firmware-side object is never registered). For firmware
 * code that holds the id itself, as a service delivering to a handle's
 * owner does. */
uintptr_t netif_lookup_attr(uint32_t id, uint32_t type);

/* ---- families of other subsystems ---------------------------------------- */
/* Built-in rows the kernel reserves for other subsystems' request families
 * (first request, count). The owner registers its handler for its row with
 * plix_family_register from its own start-up; a row nobody registered
 * answers -1. */
#define PLIX_DIAG_FIRST 0x10096u /* the diagnostic service's module requests */
#define PLIX_TIMER_FIRST 0x100FAu /* the time service's timers */
#define PLIX_TIMER_COUNT 50u
#define PLIX_TIMETICK_FIRST 0x1045Cu /* the time service's counter */
#define PLIX_TIMETICK_COUNT 3u
#define PLIX_USB_SERIAL_FIRST 0x10401u
#define PLIX_FS_FIRST 0x1012Cu
#define PLIX_ADC_FIRST 0x101F4u
#define PLIX_TSENS_FIRST 0x10226u
#define PLIX_I2C_FIRST 0x103C0u
#define PLIX_SIO_FIRST 0x10384u /* the serial ports (the UART's module API) */
#define PLIX_SPI_FIRST 0x103A2u
#define PLIX_TEE_FIRST 0x10479u
#define PLIX_GPIO_FIRST 0x10190u
#define PLIX_GPIOINT_FIRST 0x101C2u
#define PLIX_POWER_FIRST 0x1044Cu
#define PLIX_CLOCK_FIRST 0x104A1u
/* Sets the handler of the family row starting at first: 0, or -1 when no
 * family row starts there or another handler has it already (the same
 * handler again is 0). The handler is kept across a new fill of the table
 * (plix_framework_init), so an owner may register before or after it. */
int plix_family_register(uint32_t first, plix_handler_t handler);

#ifdef __cplusplus
}
#endif
#endif
