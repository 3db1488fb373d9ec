/*
 * The trusted-environment driver: the normal world's end of the channel to
 * the trusted OS. It reads the trusted OS's version, tells it the secure
 * application region, registers its log buffer, loads the common library
 * Farrow, loads and unloads trusted applications, keeps the listeners
 * (normal-world services the trusted applications call back) and turns
 * every request into a secure monitor call (scm.h).
 *
 * Requests (veskcom_request) come from kernel code only: application
 * modules reach the trusted environment through object invocation
 * (lorn_invoke.h, their request family 0x10479..0x10482) alone. A request
 * names a handle id (100..163) of the driver-object table: a client handle
 * (open with VESKCOM_REQ_OPEN_HANDLE) or a memory object (physically
 * contiguous, zero-filled; VESKCOM_REQ_MEM_ALLOC), each owned by the
 * module that opened it (0: the kernel).
 *
 * Listener services (the file, GP-storage, time and wait listeners) use
 * the listener library below: register, then receive one request at a time
 * into their buffer and send the response. An invocation of the trusted OS
 * that needs a listener runs that listener's request in the calling
 * thread's time: the driver wakes the listener, waits for its response,
 * hands it on and repeats until the trusted OS gives a final result.
 *
 * Locks: the app access lock around every application-management request
 * and listener response; the listener-list and app-list locks (never held
 * across a monitor call); a listener's request, response and in-use locks;
 * a handle's request lock; the driver-object table's own mutex. Order: app
 * access, then a list lock, then one of the others.
 *
 * Results are 0 or the negative codes below.
 */
#ifndef VESKCOM_H
#define VESKCOM_H

#include <stddef.h>
#include <stdint.h>

#include "tee_os.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- results -------------------------------------------------------------- */
#define VESKCOM_E_FAILED (-1)     /* start-up failure; null memory-object argument */
#define VESKCOM_E_COPY (-2)       /* validated copy refused */
#define VESKCOM_E_NOMEM (-3)      /* no memory for a handle or memory object */
#define VESKCOM_E_HANDLE (-4)     /* unknown handle, another module's, wrong kind, bad pool */
#define VESKCOM_E_TABLE (-7)      /* driver-object table full; id not found on close or free */
#define VESKCOM_E_RANGE (-9)      /* caller range outside its windows */
#define VESKCOM_E_TZ (-101)       /* copy failed in load or query; the trusted OS refused */
#define VESKCOM_E_INVALID (-124)  /* general refusal */
#define VESKCOM_E_ALLOC (-128)    /* allocation failure inside the driver */
#define VESKCOM_E_LOADED (-806)   /* app load query: the app is loaded */
#define VESKCOM_E_PATH (-808)     /* image path longer than 63 characters */
#define VESKCOM_E_ABORTED (-812)  /* request on an aborted handle; unexpected response type */
#define VESKCOM_E_NO_LISTENER (-817)
#define VESKCOM_E_LISTENER_TAKEN (-831)
#define VESKCOM_E_LISTENER_TZ (-837)
#define VESKCOM_E_LOAD (-838)     /* Farrow load failed; crypto-engine vote failed */
#define VESKCOM_E_RESTARTSYS (-512)
#define DRV_OBJ_E_NOMEM (-97)
#define DRV_OBJ_E_FULL (-93)
#define DRV_OBJ_E_UNKNOWN (-92)

/* ---- requests (veskcom_request) ------------------------------------------------ */
#define VESKCOM_REQ_LOAD_APP 0x10465u          /* client handle; veskcom_load_req */
#define VESKCOM_REQ_REGISTER_LISTENER 0x10466u /* client handle; veskcom_register_req */
#define VESKCOM_REQ_UNREGISTER_LISTENER 0x10467u
#define VESKCOM_REQ_RECEIVE 0x10468u           /* client handle; veskcom_transfer_req */
#define VESKCOM_REQ_SEND_RESPONSE 0x10469u     /* client handle; veskcom_transfer_req */
#define VESKCOM_REQ_GET_VERSION 0x1046Au       /* client handle; u32 out */
#define VESKCOM_REQ_OPEN_HANDLE 0x1046Bu       /* -> new client handle id */
#define VESKCOM_REQ_CLOSE_HANDLE 0x1046Cu      /* client handle */
#define VESKCOM_REQ_APP_LOAD_QUERY 0x1046Du    /* client handle; veskcom_query_req */
#define VESKCOM_REQ_UNLOAD_APP 0x1046Eu        /* client handle */
#define VESKCOM_REQ_MEM_ALLOC 0x1046Fu         /* veskcom_mem_req -> new memory handle id */
#define VESKCOM_REQ_MEM_FREE 0x10470u          /* memory handle */
#define VESKCOM_REQ_FS_READ 0x10471u           /* memory handle; veskcom_fs_read_req */

#define VESKCOM_NAME_BYTES 64u
#define VESKCOM_HANDLE_FIRST 100
#define VESKCOM_HANDLE_SLOTS 64u
#define VESKCOM_POOL_DEFAULT 0u
#define VESKCOM_POOL_VESKCOM 1u
#define VESKCOM_LOG_BYTES 4100u
#define VESKCOM_VERSION_UNKNOWN 0x400000u     /* until the version query answers */
#define VESKCOM_VERSION_APP_REGION 0x402000u  /* from this version on: the app-region notice */
#define VESKCOM_VERSION_GP_BUFFER 0x1401000u  /* from this on: any GP-storage listener size */
#define VESKCOM_FARROW_NAME "Farrow"
#define VESKCOM_IMAGE_PATH "/firmware/image/%s.mbn"

typedef struct veskcom_load_req {
  uint32_t mdt_len;
  uint32_t img_len;
  int32_t img_handle; /* a memory handle holding the image */
  char app_name[VESKCOM_NAME_BYTES];
  uint32_t app_arch;
  uint32_t app_id; /* out */
} veskcom_load_req;

typedef struct veskcom_query_req {
  char app_name[VESKCOM_NAME_BYTES];
  uint32_t app_id;   /* out */
  uint32_t app_arch; /* out */
} veskcom_query_req;

typedef struct veskcom_mem_req {
  uint32_t size;
  uint32_t alignment; /* callers pass 4096; not read */
  uint8_t pool;       /* VESKCOM_POOL_* */
} veskcom_mem_req;

typedef struct veskcom_fs_read_req {
  uint32_t unused;
  int32_t fd;
  uint32_t offset; /* in the memory object */
  uint32_t length;
  uint32_t bytes_read; /* out */
} veskcom_fs_read_req;

typedef struct veskcom_register_req {
  uint32_t listener_id;
  int32_t mem_handle; /* the shared buffer */
  uint32_t length;
} veskcom_register_req;

typedef struct veskcom_transfer_req {
  void *buf; /* the caller's buffer */
  int32_t mem_handle;
  uint32_t length;
} veskcom_transfer_req;

/* ---- start-up --------------------------------------------------------------------- */
/* Start-up "veskcom_init": the driver, then the listener services (file 10
 * and GP storage 0x7000, both stopped again when either fails; then time
 * 11 and wait 0x1100). The first error, else 0. */
int veskcom_init(void);
void veskcom_startup(void);
int veskcom_driver_init(void);

/* A kernel request (VESKCOM_REQ_*) on handle_id with its argument record. */
int32_t veskcom_request(uint32_t request, int32_t handle_id, void *arg);

/* ---- the driver-object table ---------------------------------------------------------- */
/* First call makes the table (-97 without memory); later calls count users. */
int drv_obj_init(void);
/* Stores the object (retained) in the first free slot owned by module_id:
 * 0 with *id = slot + 100, or -93 (full or no table). */
int drv_obj_open(BroltObject obj, uint32_t module_id, int32_t *id);
/* A retained copy of the object (and its owner): 0, or -92. */
int drv_obj_get(int32_t id, BroltObject *obj, uint32_t *owner);
int drv_obj_recover(int32_t id, BroltObject *obj);
/* Empties the slot and releases the object when module_id owns it: 0, or -92. */
int drv_obj_release(int32_t id, uint32_t module_id);
/* The calling thread's module id (0: a kernel thread), and its module
 * (null for a kernel thread). */
uint32_t veskcom_caller_module_id(void);
struct rtos_module_instance *veskcom_caller_module(void);

/* ---- listener library ------------------------------------------------------------------ */
typedef struct VESKCom_listener_handle {
  uint32_t sb_length;
  uint32_t listener_id;
  int32_t dev_handle;
  uint32_t version;
  int32_t mem_handle; /* -1 when none */
  uint32_t reserved;
} VESKCom_listener_handle;

int VESKCom_open_device(void);
int VESKCom_close_device(int handle_id);
int VESKCom_alloc_shared_buffer(VESKCom_listener_handle *h, uint32_t length);
/* 0 with *handle set; -2 the id is registered already (*handle stays null);
 * -1 any other failure. */
int VESKCom_register_listener(VESKCom_listener_handle **handle, uint32_t listener_id, uint32_t sb_length);
int VESKCom_unregister_listener(VESKCom_listener_handle *handle);
/* 0 when a request was copied into buf; -1, or the driver's error (-812
 * when the listener was unregistered meanwhile). */
int VESKCom_rcv_req(VESKCom_listener_handle *handle, void *buf, uint32_t length);
int VESKCom_send_resp(VESKCom_listener_handle *handle, const void *buf, uint32_t length);

/* For object invocation: the results of an invoke call that waits for a
 * listener (first result 1 or 2) are served until the final ones, which
 * replace them. 0 or the error. */
int veskcom_process_invoke_result(uint64_t ret[3]);

/* The registered log buffer (the log reader's): 0 with its physical
 * address, length and address, or -1 when none is registered. */
int veskcom_log_buffer(uint32_t *pa, uint32_t *length, uint8_t **va);

/* What the driver holds, for tests and the status of the image. */
typedef struct veskcom_status {
  uint32_t state;          /* 2 once ready */
  uint32_t version;        /* the trusted OS's */
  uint32_t farrow_loaded;
  uint32_t listeners;      /* registered */
  uint32_t apps;           /* in the registry */
  int32_t blocked;         /* requests blocked on a listener now */
  uint32_t handles;        /* driver-object slots in use */
} veskcom_status;
void veskcom_status_get(veskcom_status *out);

#ifdef __cplusplus
}
#endif
#endif
