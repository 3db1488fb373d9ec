/*
 * Module manager of the firmware: loads module files into module
 * instances, authenticates ELF images through the secure world, gives each
 * module an address-space id with the kernel-call entry page mapped, keeps
 * the registry of running modules and tells handlers who the caller is.
 *
 * Loaders call, in this order: module_file_set_source, zelt_module_load,
 * module_file_is_elf, zelt_module_authenticate (ELF only),
 * zelt_module_prepare, then rtos_module_start.
 *
 * The instance record is the caller's (ZELT_MODULE_INSTANCE_BYTES from the
 * heap, as the loaders allocate it); zelt_module_release frees what the
 * manager holds for it and rtos_module_unload gives its block back.
 */
#ifndef ZELT_TXM_H
#define ZELT_TXM_H

#include <stddef.h>
#include <stdint.h>

#include "plix.h"
#include "rtos/rtos_module.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZELT_MODULE_INSTANCE_BYTES 1512u
#define ZELT_MODULE_REGISTRY_SLOTS 8u
#define ZELT_MODULE_SOURCE_FS 0u
#define ZELT_MODULE_SOURCE_RAW 0x11A11Du
#define ZELT_MODULE_HEADER_BYTES 52u
#define ZELT_MODULE_OBJECT_POOL_BYTES 0x4B000u
#define ZELT_MODULE_REGION_MODULES 1u
#define ZELT_MODULE_REGION_SECOND 2u
#define ZELT_MODULE_AUTH_IMAGE 25u
/* The most urgent priority an application module's thread runs at: below
 * every task of the start-up table, the AT path (parser 229, AT tasks 230,
 * multiplexer and workers 231-232), the diagnostic task (226) and the modem
 * link (G-Link, bridge and forwarding, 47-149). A module asking for more
 * runs here, so a module that spins slows itself, not the host's ports. */
#define ZELT_MODULE_PRIORITY_CEILING 240u
/* Item file that allows unsigned (preamble) module images when it holds "1". */
#define ZELT_MODULE_ALLOW_UNSIGNED_FILE "/nv/item_files/modules/allow_unsigned"
/* 1 when that file holds "1" (through the file seam: the flash file system
 * once mounted): unsigned module images, and unsigned update packages, are
 * then taken. 0 otherwise. */
int zelt_module_unsigned_allowed(void);
#define ZELT_MODULE_CTX_MAGIC 0x434D5854u /* "TXMC" */

/* Load codes. */
#define ZELT_MODULE_LOAD_FAILED 0x20
#define ZELT_MODULE_BAD_FORMAT 0xF2
#define ZELT_MODULE_SIZE_OVERFLOW 0xF8
#define ZELT_MODULE_CTX_NO_MEMORY 16
#define ZELT_MODULE_CTX_DECRYPT 225
#define ZELT_MODULE_CTX_INVALID 229
/* Codes of the decrypting reader. */
#define ZELT_MODULE_CTX_DEC_NO_MEMORY 224
#define ZELT_MODULE_CTX_KEY_NOT_FOUND 228
#define ZELT_MODULE_CTX_FILE 230

/* Load-failure mask bits. */
#define ZELT_LOADFAIL_OPEN 0x1u
#define ZELT_LOADFAIL_RECORD 0x2u
#define ZELT_LOADFAIL_PROBE 0x4u
#define ZELT_LOADFAIL_ELF_HEADERS 0x8u
#define ZELT_LOADFAIL_FORMAT 0x10u
#define ZELT_LOADFAIL_MEMORY 0x20u
#define ZELT_LOADFAIL_METADATA 0x40u
#define ZELT_LOADFAIL_NO_CODE 0x80u
#define ZELT_LOADFAIL_CONTEXT 0x80000u

/* Authentication calls (secure world), image number ZELT_MODULE_AUTH_IMAGE. */
#define ZELT_SCM_AUTH_INIT 0x2000201u
#define ZELT_SCM_AUTH_MEM 0x2000202u
#define ZELT_SCM_AUTH_RESET 0x2000205u
#define ZELT_SCM_AUTH_CHECK 0x2000206u

/* The page of kernel code every module address space maps (entry page). */
#define ZELT_KERNEL_CALL_PAGE 0x81240000u

typedef enum { ZELT_MODULE_FORMAT_PREAMBLE = 0, ZELT_MODULE_FORMAT_ELF = 1, ZELT_MODULE_FORMAT_OTHER = 2 } zelt_module_format;

/* Load record of one load (ELF images keep it until authentication). */
typedef struct zelt_module_load_record {
  int handle;
  uint32_t format;
  uint32_t elf_class;
  uint32_t header_size;
  uint32_t ph_count;
  uint32_t ph_offset;
  uint32_t ph_entry_size;
  uint32_t load_offset;
  uint32_t hash_offset;
  uint32_t hash_size;
  uint32_t load_file_size;
  uint32_t load_mem_size;
  uint32_t load_mem_rounded;
  uint8_t *metadata;
  uint32_t metadata_size;
  uintptr_t code;
} zelt_module_load_record;

int zelt_module_load(rtos_module_instance *instance, const char *name, uintptr_t word3,
                     const char *path);
int module_file_probe(rtos_module_instance *instance, zelt_module_load_record *record, int handle);
int module_file_parse_elf(rtos_module_instance *instance, zelt_module_load_record *record,
                          int handle);
int module_file_read_metadata(rtos_module_instance *instance, zelt_module_load_record *record,
                              int handle);
int module_file_is_elf(rtos_module_instance *instance, const void *path_or_buffer, int is_file);
int zelt_module_authenticate(rtos_module_instance *instance);
int zelt_module_prepare(rtos_module_instance *instance);
int zelt_module_map_memory(rtos_module_instance *instance);
int zelt_module_unmap_memory(rtos_module_instance *instance);
int zelt_module_release_asid(rtos_module_instance *instance);
/* Frees the load record and the address-space id an instance still holds
 * (before the kernel's module manager unloads it). */
void zelt_module_release(rtos_module_instance *instance);

int zelt_module_registry_init(void);
int zelt_module_registry_check(rtos_module_instance *instance);
int zelt_module_registry_update(rtos_module_instance *instance, int op);
uint32_t zelt_module_registry_count(void);

int zelt_thread_get_module(rtos_module_instance **instance);
int zelt_module_get_id(rtos_module_instance *instance, uint32_t *id);
int zelt_module_region_get(uint32_t id, uint32_t *base, uint32_t *size);
uint32_t zelt_module_load_failure_mask(void);
void zelt_module_load_failure_mask_clear(void);

/* What other subsystems keep per module (timers, router handles, serial
 * ports) they give back through these hooks, each added by its owner at
 * its start-up: the started hooks run when a module is registered, before
 * its threads run (its folder in the file system is made there); the
 * stopped hooks run once a module's threads are gone,
 * the unloaded hooks just before its memory is given back. Hooks run in
 * the order they were added, on the thread that stops the module; adding
 * a hook twice is a no-op. 0, or -1 when all ZELT_MODULE_HOOKS are taken
 * (each family of module requests that owns handles adds one of each). */
#define ZELT_MODULE_HOOKS 32u
typedef void (*zelt_module_hook_t)(rtos_module_instance *instance);
int zelt_module_started_hook_add(zelt_module_hook_t hook);
int zelt_module_stopped_hook_add(zelt_module_hook_t hook);
int zelt_module_unloaded_hook_add(zelt_module_hook_t hook);

/* The exception hook of a debugger trap in module code (the debug agent
 * installs it at start-up): called on the trapping thread with its saved
 * context; 0 takes the stop (the thread parks until resumed, then goes on
 * with the context as left), anything else lets the trap be a fault. No
 * hook: every trap is a fault. */
typedef int (*zelt_module_trap_hook_t)(rtos_thread *t, uint32_t kind, rtos_module_context *ctx);
void zelt_module_trap_hook_set(zelt_module_trap_hook_t hook);

/* Stops the module of a faulting thread (exception loop). */
void zelt_module_fault_stop(void *instance, rtos_thread *t);

/* ---- module file layer -------------------------------------------------- */
int module_file_set_source(rtos_module_instance *instance, uint32_t source);
int module_file_get_source(rtos_module_instance *instance);
int module_file_open(rtos_module_instance *instance, const char *path, uint32_t flags);
int module_file_read(int handle, void *buffer, uint32_t count, uint32_t *done);
int module_file_read_at(rtos_module_instance *instance, int handle, void *buffer, uint32_t count,
                        uint32_t offset);
void module_file_close(rtos_module_instance *instance, int handle);
void module_file_set_piece_size(uint32_t bytes);

/* Reader context of a module file. */
typedef struct zelt_module_ctx_t zelt_module_ctx_t;
int zelt_module_ctx_create(rtos_module_instance *instance, const char *path, int handle,
                           uint32_t offset, zelt_module_ctx_t **out);
int zelt_module_ctx_read_at(zelt_module_ctx_t *ctx, void *buffer, uint32_t count, uint32_t offset);
int zelt_module_ctx_read(zelt_module_ctx_t *ctx, void *buffer, uint32_t count);
int zelt_module_ctx_destroy(zelt_module_ctx_t *ctx);
/* 1 when the context reads through decryption. */
int zelt_module_ctx_encrypted(const zelt_module_ctx_t *ctx);

/* The cipher of encrypted application files, installed by the image's
 * composition (the kernel reaches no key store itself). A file is
 * encrypted when key_number gives it a non-zero number; open keys a
 * session with the key kept under that number (0, or
 * ZELT_MODULE_CTX_KEY_NOT_FOUND, ZELT_MODULE_CTX_DECRYPT,
 * ZELT_MODULE_CTX_DEC_NO_MEMORY); decrypt runs AES-CBC over len bytes (a
 * multiple of 16; in may be out) from the chaining value iv, which it
 * leaves updated (0 or ZELT_MODULE_CTX_DECRYPT); close releases the
 * session. The images are encrypted from an all-zero chaining value, in
 * whole 16-byte blocks, and read in pieces of ZELT_MODULE_CIPHER_PIECE. */
#define ZELT_MODULE_CIPHER_BLOCK 16u
#define ZELT_MODULE_CIPHER_PIECE 4096u
typedef struct zelt_module_cipher_ops {
  uint16_t (*key_number)(const char *path);
  int (*open)(uint16_t key_number, void **session);
  int (*decrypt)(void *session, const void *in, void *out, uint32_t len, uint8_t iv[16]);
  void (*close)(void *session);
} zelt_module_cipher_ops;
/* Installs the cipher (null removes it: encrypted files then fail with
 * ZELT_MODULE_CTX_DECRYPT). */
void zelt_module_cipher_set(const zelt_module_cipher_ops *ops);
const zelt_module_cipher_ops *zelt_module_cipher_get(void);

/* ---- application-module loader -------------------------------------------- */
#define OEM_APP_LIST_FS "/datatx/oem_app_path.ini"
#define OEM_APP_LIST_RAW "/datatx/oem_app_path_nand.ini"
#define OEM_APP_DIR "/datatx/"
#define OEM_APP_MAX_MODULES 10u
#define OEM_APP_LIST_BYTES 2048u
#define OEM_APP_NAME_BYTES 136u
/* Loads one list: kind 0 the file-system list, 0x11A11D the second source. */
void oem_app_load_list(uint32_t kind);
/* Instances started from a list (kind 0 or the second source), slot 0..9. */
rtos_module_instance *oem_app_instance(uint32_t kind, uint32_t slot);
uint32_t oem_app_started(uint32_t kind);

/* Start-up entries. */
void zelt_txm_module_manager(void);
void platform_module_load_init(void);
void oem_app_load(void);

#ifdef __cplusplus
}
#endif
#endif
