/*
 * Types and calls shared by every layer of the USB device stack: the OS
 * layer (memory, DMA buffers, locks, tasks), the log calls, the device
 * core's records, the transfer request, the controller driver's operations
 * table and the core's callbacks into which the controller driver reports.
 *
 * Ownership in one place:
 * - A request_t and its DMA buffer belong to whoever allocated it (a
 *   function driver or the core); the controller driver borrows it from
 *   send_io_request until it calls the request's completion.
 * - jos_malloc memory and jdma blocks come from the stack's one uncached
 *   block and are recycled through free lists, never returned to it.
 * - Everything here runs under the stack lock (hsu_al_lock_enter), except
 *   the interrupt lock, hsu_os_wakeup, jtask_schedule_d and the log calls,
 *   which work in any context.
 *
 * Names and slot orders are fixed: the controller driver fills a dcd_ops_t
 * by slot and the core calls it by slot. Add fields at the ends; never
 * reorder.
 */
#ifndef HSUSB_SHARED_H
#define HSUSB_SHARED_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Results ---------------------------------------------------------- */
enum {
  HSU_OK = 0,
  HSU_EFAIL = -1,          /* wrong state or general failure */
  HSU_ENOENT = -2,         /* no driver for a device */
  HSU_ENOPIPE = -6,        /* no such pipe */
  HSU_E2BIG = -7,          /* descriptor larger than computed */
  HSU_EAGAIN = -11,        /* busy or try again; timed out */
  HSU_ENOMEM = -12,        /* no memory */
  HSU_EBUSY = -16,         /* already submitted or busy */
  HSU_EINVAL = -22,        /* bad argument */
  HSU_ENOSPC_PIPE = -30,   /* no endpoint left for a pipe */
  HSU_ENOTSUP = -95,       /* not supported / not the handler's request */
  HSU_ETIMEDOUT = -110,    /* controller command time-out */
  HSU_ESUSPENDED = -200,   /* suspended or not ready */
  HSU_ECORRUPT = -1000,    /* corrupted list, or a call that may not sleep */
};

/* ---- Connection speeds ------------------------------------------------ */
enum { SPEED_LOW = 0, SPEED_FULL = 1, SPEED_HIGH = 2, SPEED_SUPER = 3, SPEED_UNKNOWN = 4 };

/* ---- Logging (ring logs, formatted when read) ------------------------- */
/* Log ids: 0-15 per USB interface number, then the areas. */
enum {
  HSU_LOG_BAM = 16,
  HSU_LOG_BUS = 17,
  HSU_LOG_DATA = 18,
  HSU_LOG_SNPS_CTRL = 19,
  HSU_LOG_SNPS = 20,
  HSU_LOG_SER4 = 21,
  HSU_LOG_REG = 22,
  HSU_LOG_AUDIO = 23,
  HSU_LOG_ERR = 24,
  HSU_LOG_ENG = 25,
  HSU_LOG_COUNT = 26,
};
/* Base indexes of the name table's groups for the named-value writes. */
enum {
  HSU_NAME_NOTIFY = 0,
  HSU_NAME_BAM_EVT = 11,
  HSU_NAME_BAM_STATE = 21,
  HSU_NAME_SPEED = 31,
  HSU_NAME_IFACE = 36,
  HSU_NAME_CLK = 61,
  HSU_NAME_CORE = 65,
  HSU_NAME_PWR_EVT = 67,
  HSU_NAME_CHP9_REQ = 73,
  HSU_NAME_DESC = 87,
  HSU_NAME_CDC_XFER = 105,
  HSU_NAME_SNPS_CTRL = 111,
  HSU_NAME_COUNT = 116,
};

/* Opens log id once (ids above 25 stop the system). */
void hsu_ulog_open(uint32_t log_id);
/* Bytes of all log buffers created so far. */
uint32_t hsu_ulog_total_bytes(void);
/* Every string argument must live for the whole run: the words are stored
 * and formatted only when the log is read. The number in the name is the
 * count of arguments after the format (the function name included). */
void hsu_ulog_0(uint32_t log_id, const char *fmt);
void hsu_ulog_1(uint32_t log_id, const char *fmt, const char *fn);
void hsu_ulog_2(uint32_t log_id, const char *fmt, const char *fn, uintptr_t a1);
void hsu_ulog_3(uint32_t log_id, const char *fmt, const char *fn, uintptr_t a1, uintptr_t a2);
void hsu_ulog_4(uint32_t log_id, const char *fmt, const char *fn, uintptr_t a1, uintptr_t a2,
                uintptr_t a3);
void hsu_ulog_5(uint32_t log_id, const char *fmt, const char *fn, uintptr_t a1, uintptr_t a2,
                uintptr_t a3, uintptr_t a4);
void hsu_ulog_6(uint32_t log_id, const char *fmt, const char *fn, uintptr_t a1, uintptr_t a2,
                uintptr_t a3, uintptr_t a4, uintptr_t a5);
/* Named-value writes: (value, base) becomes the name at value + base; the
 * names come before the further words (nwords of them, at most 3). */
void hsu_ulog_enum(uint32_t log_id, const char *fmt, uint32_t value, uint32_t base,
                   uint32_t nwords, uintptr_t w1, uintptr_t w2, uintptr_t w3);
void hsu_ulog_enum2(uint32_t log_id, const char *fmt, uint32_t v1, uint32_t b1, uint32_t v2,
                    uint32_t b2, uint32_t nwords, uintptr_t w1);
/* The name at index (0-115; another index stops the system). */
const char *hsu_ulog_name(uint32_t index);

/* Event counters (ids 1-64, core 0 only). */
void hsu_event_record(uint32_t event_id, uint32_t core);
uint32_t hsu_event_count(uint32_t event_id, uint32_t core);
/* The event's ring of the last eight occurrence times (low 32 bits). */
uint32_t hsu_event_time(uint32_t event_id, uint32_t ring_index);

/* 64-bit stack timestamp. */
uint64_t hsu_timestamp_get(void);

/* Activity markers: the fourth marker set/cleared, and a 5-byte snapshot of
 * the four markers and the further byte (the DMA trace's allocation tag). */
void hsu_marker_set(uint8_t value);
void hsu_marker_clear(void);
void hsu_marker_set_at(uint32_t index, uint8_t value);
void hsu_marker_snapshot(uint8_t out[5]);
/* A point of interest; no effect. */
void hsu_trace_hook(void);

/* One-entry DMA event trace: {timestamp, code, handle, size, task}. */
void hsu_event_log(uint16_t code, uintptr_t handle, uint32_t value);
typedef struct {
  uint64_t timestamp;
  uint16_t code;
  uintptr_t handle;
  uint32_t value;
  void *task;
} hsu_dma_trace_t;
void hsu_dma_trace_last(hsu_dma_trace_t *out);
/* One-entry transfer trace of the controller driver: 5 ring reset, 6 ring
 * reset skipped (isochronous ring already set up), 7 several requests
 * started (argument the count), 8 chain written (argument the count),
 * 9 completion delivered. */
enum { HSU_XFER_TRACE_RING_RESET = 5, HSU_XFER_TRACE_RING_KEPT = 6, HSU_XFER_TRACE_MULTIPLE = 7,
       HSU_XFER_TRACE_CHAIN = 8, HSU_XFER_TRACE_COMPLETE = 9 };
typedef struct {
  uint64_t timestamp;
  uint8_t code;
  uint32_t arg;
} hsu_xfer_trace_t;
void hsu_xfer_trace_point(uint8_t code, uint32_t arg);
void hsu_xfer_trace_last(hsu_xfer_trace_t *out);
/* One-entry core trace of the profiling marks. */
void hsu_core_trace_mark(uint8_t mark, uint32_t value);

/* Where an allocation or lock is taken: the calling function and line. */
#define HSU_HERE __func__, __LINE__

/* ---- Memory (jos_malloc) and DMA buffers (jdma) ----------------------- */
enum { JOS_MEM_CLEAR = 0x01 };
enum { JDMA_CLEAR = 0x01, JDMA_ALT_KIND = 0x02, JDMA_ONE_PAGE = 0x04 };

/* Start options' first six words: pool 0 and pool 1 {virtual, physical,
 * size}. Virtual addresses are host pointers in this build. */
typedef struct {
  uintptr_t pool0_virt;
  uint32_t pool0_phys;
  uint32_t pool0_size;
  uintptr_t pool1_virt;
  uint32_t pool1_phys;
  uint32_t pool1_size;
} jos_mem_options_t;

int jos_mem_init(const jos_mem_options_t *opts);
void *jos_malloc(uint32_t size, uint32_t flags, const char *fn, uint32_t line);
void jos_free(void *p, const char *fn, uint32_t line);
#define JOS_MALLOC(size) jos_malloc((size), JOS_MEM_CLEAR, HSU_HERE)
#define JOS_FREE(p) jos_free((p), HSU_HERE)

typedef struct jdma_block *jdma_handle;
int jdma_alloc(uint32_t size, uint32_t align, void **vaddr, uint32_t *paddr, uint32_t flags,
               jdma_handle *handle);
void jdma_free(jdma_handle handle);
void jdma_free_all(void);
/* The handle's addresses and size (for the controller driver's rings). */
void *jdma_virt(jdma_handle h);
uint32_t jdma_phys(jdma_handle h);
uint32_t jdma_size(jdma_handle h);

/* Uncached, physically contiguous memory from the kernel layer; never
 * released. True on success. */
int usb_alloc_memory(uint32_t size, void **vaddr, uint32_t *paddr);
/* Translates a physical address inside the stack's pool 0 to its host
 * pointer (null outside the pool): the controller model's DMA view. */
void *jos_phys_to_virt(uint32_t paddr);
/* The memory report as text debug messages. */
void dump_mem_status(void);

/* ---- Locks ------------------------------------------------------------ */
typedef struct hsu_spinlock *jspinlock_h;
void hsu_os_spinlock_init(jspinlock_h *out);
void hsu_os_spinlock_uninit(jspinlock_h h);
void hsu_os_spinlock_lock(jspinlock_h h);
void hsu_os_spinlock_unlock(jspinlock_h h);

/* The stack lock: recursive, priority inheritance, thread context only. */
void hsu_al_lock_enter(const char *file, uint32_t line);
void hsu_al_lock_leave(void);
#define HSU_LOCK() hsu_al_lock_enter(__FILE__, __LINE__)
#define HSU_UNLOCK() hsu_al_lock_leave()
/* Nesting of the stack lock held by the calling thread (0 when not). */
uint32_t hsu_al_lock_nesting(void);

int hsu_os_mutex_init(uint32_t *index_out);
void hsu_os_mutex_uninit(uint32_t index);
void hsu_os_mutex_lock(uint32_t index);
void hsu_os_mutex_unlock(uint32_t index);

/* ---- Thread, sleep channels, delay, clock ----------------------------- */
int hsu_os_thread_create(void (*entry)(void *), void *arg, uint32_t ignored, void **handle_out);
int hsu_os_msleep_init(uint32_t *channel_out);
void hsu_os_msleep_uninit(uint32_t channel);
int hsu_os_msleep(uint32_t channel, uint32_t timeout_ms);
void hsu_os_wakeup(uint32_t channel);
void hsu_os_delay_ms(uint32_t ms);
typedef struct {
  uint32_t tv_sec;
  uint32_t tv_usec;
} os_time_t;
void hsu_os_get_time(os_time_t *out);

/* ---- Jtasks: deferred calls on the stack thread, under the stack lock -- */
typedef struct jtask jtask_t;
typedef void (*jthread_func)(void *arg);
int jtask_init(jtask_t **task_out, uint32_t thread_index);
int jtask_schedule_d(jtask_t *task, uint32_t delay_ms, jthread_func cb, void *arg,
                     const char *file, uint32_t line);
#define jtask_schedule(task, ms, cb, arg) jtask_schedule_d((task), (ms), (cb), (arg), __FILE__, __LINE__)
void jtask_stop(jtask_t *task);
void jtask_uninit(jtask_t *task);
/* 0 idle, 1 running, 2 pending, 3 running and scheduled again, 4 stopping. */
uint8_t jtask_state(const jtask_t *task);

/* ---- Driver framework ------------------------------------------------- */
typedef struct jdevice_s *jdevice_t;
enum { JDRIVER_CONTROLLER = 1, JDRIVER_USB = 2 };
typedef struct {
  int (*match)(jdevice_t dev);
  int (*attach)(jdevice_t dev);
  int (*detach)(jdevice_t dev);
  int (*suspend)(jdevice_t dev);
  int (*resume)(jdevice_t dev);
  int (*ioctl)(jdevice_t dev, uint32_t code, void *arg);
  void (*unload)(void);
} driver_methods_t;
int jdriver_register(uint8_t kind, const driver_methods_t *ops, const char *name,
                     uint32_t identifier, uint16_t softc_size);
jdevice_t jdevice_add(jdevice_t parent);
void jdevice_delete(jdevice_t dev);
void j_device_set_nameunit(jdevice_t dev, const char *name, uint32_t unit);
const char *j_device_get_nameunit(jdevice_t dev);
void *j_device_get_softc(jdevice_t dev);
void *j_device_get_ivars(jdevice_t dev);
void j_device_set_bus_value(jdevice_t dev, uint32_t value);
int jdriver_attach(uint8_t dev_kind, jdevice_t dev, uint32_t controller_type, void *context);
void jdriver_detach(jdevice_t dev);
void jdrivers_uninit(void);
int add_generic_controller(void *context, uint32_t controller_type, jdevice_t *dev_out);
int del_generic_controller(jdevice_t dev);

/* ---- Stack start ------------------------------------------------------ */
typedef struct core_t core_t;
/* A function driver's initialiser: registers its functions with the core. */
typedef int (*fd_init_cb)(core_t *core);
/* One controller of the start options: kind 2 and 3 are device
 * controllers, 4 a third kind that also needs the device stack; params is
 * the core's device_params_t for those kinds. */
typedef struct {
  uint8_t core_index;
  uint8_t kind;
  void *params;
} jcontroller_entry_t;
typedef int (*jdriver_register_fn)(void);
typedef struct {
  jos_mem_options_t mem;
  uint8_t num_controllers;
  const jcontroller_entry_t *controllers;
  /* Null-terminated: the registrations run at start (the controller
   * driver's). */
  const jdriver_register_fn *driver_registrations;
  /* The selector's description of core 0: 0 or 1 attach its controller,
   * 3 no such core. */
  uint8_t core0_kind;
  /* The bus layer's start and stop inside the OS-layer start (null: none). */
  int (*bus_init)(void);
  void (*bus_uninit)(void);
  /* The CDC function drivers' initialisers for kinds FD_ACM, FD_ECM and
   * FD_OBEX (null: the kind cannot be built). */
  fd_init_cb cdc_init[3];
} jstart_options_t;
/* Controller type the controller driver serves. */
enum { HSU_CONTROLLER_TYPE_SNPS = 1288 };
int jstart_stack(const jstart_options_t *opts);
/* Undoes jstart_stack (for restarts and tests). */
void jstop_stack(void);
/* Core 0's controller detached and deleted, bring_up(arg) (may be null),
 * then added and attached again; under the stack lock. 0, or the attach's
 * error (HSU_EFAIL when the stack has no controller). */
int jos_restart_controller(void (*bring_up)(void *), void *arg);
/* Runs fn(core index) once core's post-init has run (at once when it has):
 * 1, or 0 when the ten slots are taken. */
int hsu_register_post_init(void (*fn)(uint32_t core_index), uint32_t core_index);
/* Marks core ready and calls the functions registered for it. */
void hsu_run_post_init(uint32_t core_index);


/* The bus layer's start and stop (the OS abstraction defines them); the
 * stack start calls them through jstart_options_t's bus_init/bus_uninit. */
int hsu_os_bus_init(void);
void hsu_os_bus_uninit(void);

/* Bus notifications (NOTIFY_* in the name table's order). */
enum {
  NOTIFY_DEVICE_CONNECT = 1,
  NOTIFY_DEVICE_DISCONNECT = 2,
  NOTIFY_DEVICE_SUSPEND = 3,
  NOTIFY_DEVICE_RESUME = 4,
  NOTIFY_DEVICE_RESUME_COMPLETED = 5,
  NOTIFY_DEVICE_REMOTE_WAKEUP = 6,
  NOTIFY_DEVICE_CONFIGURED = 7,
  NOTIFY_DEVICE_UNCONFIGURED = 8,
  NOTIFY_DEVICE_RESET = 9,
  NOTIFY_DEVICE_SPEED_CHANGE = 10,
};
/* 0, -1 (no VBUS for a remote wake-up), -11 (try again) or the result of
 * the operation the notification runs. */
int hsu_os_notify(uint32_t bus_core_id, uint32_t event);
/* The core restart a plug-in queues to "hsu_al_task" (with the stack lock
 * taken): the configuration selector's once the stack has started; null
 * (and before) a lighter restart of the core alone. */
void hsu_os_notify_set_restart_core(void (*restart)(uintptr_t core));
/* What the notifications do to the bus layer, which sits above them and
 * lends its calls when it starts (hsu_os_bus_init). Without them (before
 * the bus layer starts) a notification is only logged, counted and told to
 * the listeners. Modes are the bus layer's HSU_OS_BUS_MODE_* values. */
typedef struct hsu_notify_bus_ops {
  void (*mode_set)(uint32_t core, uint8_t mode);
  void (*stop_startup_timer)(uint32_t core);
  int (*schedule_lpm_entry)(uint32_t core);
  void (*cancel_scheduled_lpm_entry)(uint32_t core);
  uint8_t (*resumed)(uint32_t core);
  void (*set_resumed)(uint32_t core, uint8_t resumed);
  int (*suspend)(uint32_t core, int from_device_stack);
  int (*resume)(uint32_t core, int from_device_stack);
  int (*remote_wakeup_check)(uint32_t core);
} hsu_notify_bus_ops_t;
/* Copies ops (null: none). */
void hsu_os_notify_set_bus_ops(const hsu_notify_bus_ops_t *ops);
enum {
  HSU_OS_BUS_MODE_SUSPENDED = 0,
  HSU_OS_BUS_MODE_RESUME_COMPLETED = 1,
  HSU_OS_BUS_MODE_RESUMED = 2,
  HSU_OS_BUS_MODE_UNCONFIGURED = 3,
  HSU_OS_BUS_MODE_CONFIGURED = 4,
  HSU_OS_BUS_MODE_DISCONNECTED = 5,
  HSU_OS_BUS_MODE_CONNECTED = 6,
  HSU_OS_BUS_MODE_RESET = 7,
};
typedef void (*hsu_bus_listener_fn)(void *ctx, uint32_t bus_core_id, uint32_t event);
/* Up to four listeners hear every notification; -12 when all are taken. */
int hsu_register_bus_listener(hsu_bus_listener_fn fn, void *ctx);
void hsu_unregister_bus_listener(hsu_bus_listener_fn fn, void *ctx);

/* ---- Function-driver descriptions (read by the core and the driver) --- */
enum { PIPE_CONTROL = 0, PIPE_ISOC = 1, PIPE_BULK = 2, PIPE_INTR = 3 };
enum { PIPE_ENABLED = 1, PIPE_HALTED = 3, PIPE_ABORTING = 4 };
/* fd_pipe_desc.flags bit 0: direction OUT. */
enum { PIPE_DIR_OUT = 0x01 };

typedef struct request_t request_t;

typedef struct fd_pipe_desc {
  uint16_t max_pkt_size_super;
  uint16_t max_pkt_size_high;
  uint16_t max_pkt_size_full;
  uint8_t type;          /* PIPE_* */
  uint8_t flags;         /* bit 0 OUT; bits 1-2 iso sync; bits 3-4 usage */
  uint8_t address;       /* endpoint number, set by the controller driver */
  uint8_t ss_mult;       /* bits 0-1: super-speed isochronous multiplier */
  uint8_t poll_interval;
  uint8_t ss_max_burst;
  uint8_t ss_streams;
  uint16_t ss_bytes_per_interval;
  uint32_t extra_desc_len;
  const uint8_t *extra_desc;
  uint8_t hs_interval;   /* used at high and super speed when non-zero */
  /* Owned by the core and the controller driver. */
  uint16_t max_pkt_size; /* current packet size for the speed */
  uint16_t bytes_per_interval;
  uint8_t status;        /* PIPE_ENABLED, PIPE_HALTED, PIPE_ABORTING */
  uint8_t hold;          /* kept out of the remote-wakeup abort */
  request_t *req_queue;  /* head of the queue */
  request_t **req_tail;  /* address of the tail link */
  void *dcd_handle;      /* the controller driver's endpoint record */
} fd_pipe_desc;

typedef struct fd_alt_desc {
  uint8_t pipe_count;
  fd_pipe_desc *pipes;
  const uint8_t *extra_desc;
  uint16_t extra_desc_len;
} fd_alt_desc;

typedef struct usb_ctrlrequest {
  uint8_t bmRequestType;
  uint8_t bRequest;
  uint16_t wValue;
  uint16_t wIndex;
  uint16_t wLength;
} usb_ctrlrequest;
/* Decodes the 8 wire bytes of a setup packet (little-endian words). */
void usb_setup_decode(const uint8_t raw[8], usb_ctrlrequest *out);

/* A class handler: 0, HSU_ENOTSUP when not its request, or an error. */
typedef int (*fd_request_handler)(void *fd_ctx, const usb_ctrlrequest *setup);

typedef struct fd_iface_desc {
  fd_request_handler handler;
  fd_alt_desc *alt_ifs;
  uint8_t alt_if_num;
  uint8_t alt_if_curr;
  const uint8_t *extra_desc;
  uint32_t extra_desc_len;
  uint8_t number;        /* 0xFF: the core numbers it */
  uint8_t if_class;
  uint8_t if_subclass;
  uint8_t if_protocol;
  uint8_t if_string;
} fd_iface_desc;

typedef struct fd_iad {
  uint8_t first_interface;
  uint8_t interface_count;
  uint8_t function_class;
  uint8_t function_subclass;
  uint8_t function_protocol;
  uint8_t function_string;
} fd_iad;

typedef struct fd_desc {
  uint8_t speed;         /* maximum speed of the function */
  uint8_t current_speed; /* written by the core before enable */
  uint8_t interface_count;
  fd_iface_desc *ifaces;
  fd_iad *iad;
} fd_desc;

typedef struct fd_ops {
  fd_desc *(*get_pipe_config)(void *ctx);
  int (*enable)(void *ctx);
  void (*disable)(void *ctx);
  int (*suspend)(void *ctx);
  int (*resume)(void *ctx);
  int (*uninit)(void *ctx);
} fd_ops;

/* ---- Device parameters (built by the configuration selector) ---------- */
enum { FD_ACM = 6, FD_ECM = 7, FD_OBEX = 8, FD_VENDOR = 13 };
typedef struct {
  uint8_t type;        /* FD_* */
  uint8_t count;       /* instances */
  fd_init_cb init;     /* FD_VENDOR only */
} fd_instance_t;

enum { CONFIG_SELF_POWERED = 0x01, CONFIG_REMOTE_WAKEUP = 0x02 };
typedef struct {
  uint8_t num_of_fd_instances;
  fd_instance_t *fd_instances;
  const char *config_name;
  uint8_t attributes;  /* CONFIG_* */
  uint8_t max_power;   /* units of 2 mA */
} config_param_t;

typedef struct {
  int (*self_powered)(void);
  uint32_t attributes; /* bit 0 self-powered */
  uint16_t vendor;
  uint16_t product;
  uint16_t release;
  uint8_t dev_class;
  uint8_t dev_sub_class;
  uint8_t dev_protocol;
  const char *product_name;
  const char *product_manufacturer;
  const char *product_serial;
  uint16_t bcd_usb;
  const char *configuration;
} device_info_t;

/* Vendor and reserved-type request callbacks of the device. */
typedef int (*vendor_in_cb)(uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint8_t *buf,
                            uint16_t wLength, uint16_t *reply_size);
typedef int (*vendor_out_setup_cb)(uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                   uint16_t wLength);
typedef int (*vendor_out_data_cb)(uint8_t *buf, uint16_t length);
typedef const char *(*get_string_cb)(uint8_t index, void *unused, uint16_t lang, uint16_t wLength);
typedef void (*std_request_notify_cb)(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                                      uint16_t wIndex);

typedef struct {
  uint32_t kind;       /* non-zero for a core that is enabled at start */
  uint32_t full_speed_only;
  device_info_t *dev_info;
  uint8_t num_of_configs;
  config_param_t *config_param;
  get_string_cb get_string;
  vendor_in_cb vendor_in;
  vendor_out_setup_cb vendor_out_setup;
  vendor_out_data_cb vendor_out_data;
  vendor_in_cb reserved_in;
  vendor_out_setup_cb reserved_out_setup;
  vendor_out_data_cb reserved_out_data;
  std_request_notify_cb std_request_notify;
  uint32_t static_interface_number;
} device_params_t;

/* ---- Transfer request ------------------------------------------------- */
enum {
  REQUEST_SHORT = 0x01,       /* host asked for more than is sent */
  REQUEST_OUT = 0x02,         /* the device receives */
  REQUEST_CORE_BUFFER = 0x04, /* the buffer is the core's DMA buffer */
  REQUEST_EMPTY_REPLY = 0x08, /* a vendor IN request answered with no data */
  REQUEST_NOTIFY = 0x10,      /* bulk IN: the controller reports this request's completion */
};
enum { REQUEST_IDLE = 0, REQUEST_SUBMITTED = 1, REQUEST_COMPLETED = 5 };
/* Further completion statuses the controller driver may store. */
enum { REQUEST_CANCELLED = 6, REQUEST_ERROR = 7 };

typedef void (*request_complete_cb)(request_t *req);

struct request_t {
  uint32_t flags;           /* REQUEST_*; bits 8-15: the EP0 sequence answered */
  void *buffer;             /* virtual address */
  uint32_t dma_addr;        /* physical (DMA) address */
  uint32_t buffer_size;
  jdma_handle dma_handle;
  request_complete_cb complete;
  void *context;
  uint8_t status;           /* REQUEST_IDLE, REQUEST_SUBMITTED, then the completion */
  uint32_t transfer_size;   /* requested length */
  uint32_t bytes_transferred;
  request_t *saved_ep0_req; /* the core's EP0 request parked under a long reply */
  request_t *next_in_queue;
  request_t *next_chain;
  uint32_t keep_in_queue;
  uint16_t test_mode;
  uint32_t hw_served;
  uint8_t shares_ep0_buf;
  /* The controller driver's part. */
  uintptr_t dcd_private[8];
};
#define REQUEST_SEQ(r) ((uint8_t)(((r)->flags >> 8) & 0xFF))

/* ---- Controller driver operations (slot order is fixed) --------------- */
typedef struct core_callbacks_t core_callbacks_t;
typedef struct dcd_ops_t {
  int (*enable)(jdevice_t dev, uint32_t full_speed_only);                     /* 0 */
  void (*disable)(jdevice_t dev);                                             /* 1 */
  int (*wake_the_host)(jdevice_t dev);                                        /* 2 */
  void *empty3, *empty4, *empty5;                                             /* 3-5 */
  int (*vbus_connect)(jdevice_t dev);                                         /* 6 */
  void *empty7;                                                               /* 7 */
  int (*vbus_disconnect)(jdevice_t dev);                                      /* 8 */
  int (*connect_ss_link)(jdevice_t dev);                                      /* 9 */
  void *empty10;                                                              /* 10 */
  int (*enable_ep)(jdevice_t dev, fd_pipe_desc *pipe);                        /* 11 */
  int (*disable_ep)(jdevice_t dev, fd_pipe_desc *pipe);                       /* 12 */
  int (*abort_ep)(jdevice_t dev, fd_pipe_desc *pipe);                         /* 13 */
  int (*stall_ep)(jdevice_t dev, fd_pipe_desc *pipe, int set);                /* 14 */
  int (*send_io_request)(jdevice_t dev, fd_pipe_desc *pipe, request_t *req);  /* 15 */
  int (*alloc_pipe)(jdevice_t dev, fd_pipe_desc *pipe, uint8_t config_index,
                    uint8_t iface_index, uint8_t alt_index);                  /* 16 */
  int (*free_pipe)(jdevice_t dev, fd_pipe_desc *pipe);                        /* 17 */
  int (*get_pipe_status)(jdevice_t dev, uint16_t *status, uint8_t ep_addr);   /* 18 */
  int (*set_address_state)(jdevice_t dev, uint16_t address, int wait_status); /* 19 */
  int (*get_device_address)(jdevice_t dev, uint16_t *address);                /* 20 */
  int (*handle_feature)(jdevice_t dev, uint16_t feature, uint16_t index,
                        int set);                                             /* 21 */
  int (*set_config_state)(jdevice_t dev, uint8_t config);                     /* 22 */
  uint32_t (*get_ep0_max_packet)(jdevice_t dev);                              /* 23 */
  void (*handle_tx_completion)(jdevice_t dev, fd_pipe_desc *pipe);            /* 24 */
  void (*set_test_mode)(jdevice_t dev, uint16_t selector);                    /* 25 */
  int (*allow_enumeration)(jdevice_t dev);                                    /* 26 */
  void (*disallow_enumeration)(jdevice_t dev);                                /* 27 */
  void (*set_core_callbacks)(jdevice_t dev, const core_callbacks_t *cbs);     /* 28 */
  int (*ioctl)(jdevice_t dev, uint32_t code, void *arg);                      /* 29 */
  void *set_bam_pipe_params;                                                  /* 30 */
  int (*dbm_ep_init)(jdevice_t dev, uint8_t dbm_ep);                          /* 31 */
  void *empty32;                                                              /* 32 */
  int (*dbm_ep_reset)(jdevice_t dev, uint8_t dbm_ep);                         /* 33 */
  int (*dbm_init)(jdevice_t dev);                                             /* 34 */
  int (*dbm_set_data_fifo)(jdevice_t dev, uint8_t dbm_ep, uint32_t addr,
                           uint32_t size);                                    /* 35 */
  int (*function_wakeup_request)(jdevice_t dev, uint8_t iface);               /* 36 */
  int (*accept_u1_u2)(jdevice_t dev, int enable);                             /* 37 */
  int (*get_pipe_iface_index)(fd_pipe_desc *pipe, uint8_t *iface_index);      /* 38 */
  /* 39-50: the hardware-accelerated endpoints' GSI operations. An
   * interrupter is an event buffer number above 0 that a hardware client,
   * not the processor, reads. */
  int (*setup_event_buf_and_gsi_interrupters)(jdevice_t dev, uint8_t idx,
                                              uint32_t size_in_16_events); /* 39 */
  int (*reset_event_buffer)(jdevice_t dev, uint8_t idx);                    /* 40 */
  int (*usb_gsi_endpoint_config)(jdevice_t dev, fd_pipe_desc *pipe,
                                 uint8_t interrupter);                      /* 41 */
  int (*enable_ep_data_struct_only)(jdevice_t dev, fd_pipe_desc *pipe);     /* 42 */
  int (*disable_ep_hw_accel)(jdevice_t dev, fd_pipe_desc *pipe);            /* 43 */
  int (*abort_ep_hw_accel)(jdevice_t dev, fd_pipe_desc *pipe);              /* 44 */
  int (*begin_hw_accel_xfer)(jdevice_t dev, fd_pipe_desc *pipe, uint32_t trb_addr,
                             uint8_t interrupter, int doorbell);            /* 45 */
  int (*gsi_post_channel_connect_init)(jdevice_t dev, void *unused, uint8_t interrupter,
                                       uint32_t first, uint32_t second);    /* 46 */
  /* The ring goes into the three slots (nothing when *handle is set). */
  int (*init_ep_trbs_hw_accel)(jdevice_t dev, fd_pipe_desc *pipe, jdma_handle *handle,
                               void **virt, uint32_t *dma, uint8_t nbufs);  /* 47 */
  int (*gsi_general_cfg)(jdevice_t dev);                                    /* 48 */
  /* Fills a ring init_ep_trbs_hw_accel made for nbufs buffers of buf_size
   * bytes from buf_addr on; *link_dma receives the Link TRB's address. */
  int (*populate_ep_trb_hw_accel)(jdevice_t dev, fd_pipe_desc *pipe, uint8_t nbufs,
                                  uint32_t buf_addr, uint32_t buf_size, void *ring_virt,
                                  uint32_t ring_dma, uint32_t *link_dma,
                                  uint8_t interrupter);                     /* 49 */
  int (*set_hwo_bit__updatexfer_ul)(jdevice_t dev, fd_pipe_desc *pipe, uint32_t count,
                                    void *first_trb);                       /* 50 */
  int (*get_ep_num)(jdevice_t dev, fd_pipe_desc *pipe, uint8_t *ep_num);      /* 51 */
  request_t *(*get_ep_cur_req)(fd_pipe_desc *pipe);                           /* 52 */
} dcd_ops_t;

/* The core's callbacks into which the controller driver reports; core is
 * the context core_register_dcd gave back. setup is the 8 wire bytes. */
struct core_callbacks_t {
  int (*handle_ep0)(void *core, const uint8_t *setup, uint8_t speed); /* 0 */
  void (*disconnect)(void *core);                                    /* 1 */
  void (*connect_done)(void *core, uint8_t speed);                   /* 2, may be empty */
  int (*suspend)(void *core);                                        /* 3 */
  int (*resume)(void *core);                                         /* 4 */
  void *empty5;                                                      /* 5 */
  int (*enable)(void *core);                                         /* 6 */
  void (*disable)(void *core);                                       /* 7 */
};

/* ---- Adaptation-layer task "hsu_al_task" and the stack timers -------- */
typedef void (*hsu_al_cmd_fn)(uintptr_t arg);
/* Queues fn(arg) for the task, inside the stack lock when take_lock is 1.
 * Any context. The ring holds 191 commands; a full ring stops the system. */
void hsu_al_task_enqueue_cmd_ex(hsu_al_cmd_fn fn, uintptr_t arg, uint8_t take_lock);
void hsu_al_task_enqueue_cmd(hsu_al_cmd_fn fn, uintptr_t arg);
/* The serial receive queue: a received chain (dsm.h) queued for delivery
 * in the task (signal bit 4), thread context; and where the task hands each
 * queued chain (the serial adaptation layer's delivery). */
struct dsm_item_type;
void hsu_al_task_queue_serial_rx(struct dsm_item_type *chain);
void hsu_al_task_set_serial_rx_handler(void (*fn)(struct dsm_item_type *chain));
/* Chains queued and not yet handed on: the stream owners' backlog. */
uint32_t hsu_al_task_serial_rx_backlog(void);
/* Asks the task to wake the host (signal bit 8). */
void hsu_al_task_signal_remote_wakeup(void);
/* The start-up entry of "hsu_al_task". */
void hsu_al_task_main(uintptr_t arg);

/* Timers: handles 1-71, 0 none. Flags: bit 1 arming a running timer is a
 * broken invariant; bit 2 the callback runs on "hsu_al_task" inside the
 * stack lock, bit 3 there without it; neither: in the timer's context. */
enum { HSU_TIMER_NO_REARM = 0x02, HSU_TIMER_AL_LOCKED = 0x04, HSU_TIMER_AL_UNLOCKED = 0x08 };
typedef void (*hsu_timer_cb)(uintptr_t arg);
uint32_t hsu_timer_init(uint32_t owner_kind, uint32_t flags, hsu_timer_cb cb, uintptr_t arg);
void hsu_timer_set(const uint32_t *handle, uint32_t ms, uint32_t option);
void hsu_timer_cancel(const uint32_t *handle);
/* Reference count of a handle (creating the same timer again raises it). */
uint32_t hsu_timer_refs(uint32_t handle);
/* Milliseconds until the timer expires; 0 when it does not run. */
uint32_t hsu_timer_remaining_ms(uint32_t handle);

/* ---- Device core entry points the controller driver calls ------------- */
int core_register_dcd(jdevice_t dcd_dev, const dcd_ops_t *ops, void **core_out);
void core_unregister_dcd(void *core);
int core_handle_ep0(void *core, const uint8_t *setup, uint8_t speed);
void core_disconnect(void *core);
int core_suspend(void *core);
int core_resume(void *core);
int core_enable(void *core);
void core_disable(void *core);
int core_enable_by_idx(uint8_t core_index);
/* The core's connection speed (SPEED_UNKNOWN when there is no core). */
uint8_t core_get_speed(uint8_t core_index);
/* At SuperSpeed, when the host enabled function remote wake-up on some
 * interface: a function wake request for every function-suspended
 * interface of the active configuration. Otherwise nothing. */
void core_function_request_remote_wakeup_all_iface(uint8_t core_index);
/* Function wake at SuperSpeed, for the controller driver. iface is the
 * index of an interface slot of the active configuration; its flags: */
#define CORE_IFACE_FUNC_SUSPENDED 0x1u     /* the host suspended the function */
#define CORE_IFACE_FUNC_WAKE_PENDING 0x2u  /* a function wake waits to be sent */
#define CORE_IFACE_FUNC_RWAKE_ENABLED 0x4u /* the host enabled its function remote wake-up */
#define CORE_IFACE_REQUEST 0x8u            /* no request addressed it since the wake was asked for */
/* Interfaces of the active configuration (0 without one). */
uint8_t core_iface_count(void *core);
/* The CORE_IFACE_* flags of an interface (0 for an index beyond them). */
uint32_t core_iface_func_wake_flags(void *core, uint8_t iface);
/* Sets CORE_IFACE_FUNC_WAKE_PENDING and CORE_IFACE_REQUEST. */
void core_iface_request_func_wake(void *core, uint8_t iface);
/* Clears the four flags of every interface of the first configuration (a
 * bus reset). */
void core_clear_func_wake_flags(void *core);
/* 1 when some interface of the active configuration has function remote
 * wake-up enabled by the host. */
int core_any_iface_func_wakeup_enabled(void *core);
/* 1 while a remote wake-up the core started waits for the resume. */
int core_remote_wakeup_in_progress(void *core);
/* Arms the core's function-wake notification task to run cb(arg) after
 * delay_ms: 1 armed now, 0 when it already was (cb is not replaced),
 * HSU_ENOTSUP without a task, or the task's error. A run disarms it first,
 * so cb may arm it again. */
int core_schedule_function_wake(void *core, uint32_t delay_ms, jthread_func cb, void *arg);
/* 1 while core core_index has its function-wake notification task armed. */
int core_function_wake_scheduled(uint8_t core_index);
/* Stops a remote wake-up in progress and a pending function wake (their
 * tasks and flags); a core that does not exist is fatal. */
void core_stop_wakeups(uint8_t core_index);
void core_disable_by_idx(uint8_t core_index);
void core_disallow_enumeration(uint8_t controller_index);
int core_allow_enumeration(uint8_t controller_index);
int jslave_wakeup_host(uint8_t controller_index);
/* Index of the core whose context this is (for logs and the bus layer). */
uint8_t core_get_index(void *core);
void core_uninit(void);
int core_init(const jcontroller_entry_t *entries, uint8_t count);
int core_register_fd(core_t *core, const fd_ops *ops, void *ctx);
uint8_t core_get_func_count(core_t *core);
int core_get_curr_configuration(uint8_t controller_index);
core_t *core_get_by_idx(uint8_t core_index);
uint8_t core_get_state(core_t *core);
/* The CDC initialisers init_fds calls for kinds FD_ACM, FD_ECM, FD_OBEX. */
void core_set_cdc_initialisers(const fd_init_cb init[3]);
/* Replaces every configuration of core core_index with params (copied):
 * the controller is disconnected, the function drivers are rebuilt, and
 * cb(arg, result of the rebuild) is called before the return (or, when a
 * core restart takes the rebuild, once on "hsu_al_task"). 0, or -22
 * (no such core, one in progress), -12. */
int core_reconfig(uint8_t core_index, const device_params_t *params, void (*cb)(void *arg, int result),
                  void *arg);
/* For a core restart: when a reconfiguration of core core_index waits to
 * rebuild, clears its in-progress flag, takes the rebuild from the waiting
 * caller and returns 1 (0 otherwise). core_reconfig_run_pending then runs
 * the taken rebuild (callback included); a new reconfiguration is refused
 * until it has. */
int core_reconfig_take_pending(uint8_t core_index);
void core_reconfig_run_pending(uint8_t core_index);

/* Transfer requests (the core's, for function drivers). */
request_t *core_request_alloc(uint32_t size, void *buffer);
request_t *core_request_alloc_ex(uint32_t size, void *buffer, uint32_t align);
request_t *core_request_alloc_for_ep0(uint32_t size, core_t *core);
void core_request_free(request_t *req);
int core_send_data(core_t *core, fd_pipe_desc *pipe, request_t *chain);
int core_read_data(core_t *core, fd_pipe_desc *pipe, request_t *chain);
void core_abort_pipe(core_t *core, fd_pipe_desc *pipe);
void core_stall_pipe(core_t *core, fd_pipe_desc *pipe, int set);
/* A BAM connection's pipe on the DBM: the endpoint's pipe, its DBM
 * endpoint number (0-3), the data FIFO and two further words of the
 * connection (word3 non-zero: the DBM's init programs the FIFO). */
typedef struct hsu_dbm_pipe {
  fd_pipe_desc *pipe;
  uint8_t dbm_ep;
  uint32_t fifo_addr, fifo_size, word3, word4;
} hsu_dbm_pipe;
/* The controller driver's DBM table for a connection's pipes (one may be
 * null), then the DBM and the pipes' DBM endpoints initialised; 0, or
 * -95 when the controller driver has no DBM. */
int core_set_bam_pipe_params_for_dbm(core_t *core, void *conn, const hsu_dbm_pipe *producer,
                                     const hsu_dbm_pipe *consumer);
/* Initialises a DBM endpoint through the controller driver; 0, or -95
 * when there is no core or the controller driver has no DBM. */
int core_dbm_ep_init(core_t *core, uint8_t dbm_ep);
/* Processes the pipe's finished transfers now, through the controller
 * driver's transmit-completion operation when it has one. */
void core_handle_tx_completion(core_t *core, fd_pipe_desc *pipe);

/* Control replies of class handlers: the core's EP0 request carries them. */
int post_command_reply(core_t *core, uint32_t size, uint16_t wLength, uint8_t seq);
int get_command_data(core_t *core, uint32_t size, request_complete_cb cb, uint8_t seq);
void *core_ep0_buffer(core_t *core);
uint8_t core_ep0_seq(core_t *core);
uint8_t core_string_alloc(core_t *core, const char *string, uint8_t kind);
void core_string_free(core_t *core, uint8_t index);
void core_string_set(core_t *core, uint8_t index, const char *string);
const char *core_string_get(core_t *core, uint8_t index);

#ifdef __cplusplus
}
#endif

#endif
