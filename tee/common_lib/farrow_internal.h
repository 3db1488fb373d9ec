/*
 * Inside Farrow: the per-TA record and what the library's parts share.
 *
 * LibraryContext (also called FarrowThreadData) is the TA's context block,
 * which the trusted OS provides zeroed (TEE_OS_CONTEXT_BYTES) and points
 * the thread register vesk_tpidruro at on the TA's thread before any of
 * the TA's code runs. The library never allocates, moves or frees it:
 * Farrow_init fills it, Farrow_release empties it, and every function
 * reads the register afresh when it needs it. Fields Farrow_init does not
 * set rely on starting at zero. Each TA has its own block, so one loaded
 * copy of the library serves every TA; a TA is single-threaded and the
 * library takes no locks.
 *
 * Ownership: the environment and framework objects hold one reference
 * each from Farrow_init on; the two object lists hold one reference per
 * node until Farrow_release clears them; the property copy, the directory
 * table and the cycle context are heap blocks freed by Farrow_release;
 * the GP state (gp_applib.c) is created by GPAppLib_init and freed by
 * GPAppLib_appShutdown, which must come before Farrow_release.
 */
#ifndef FARROW_INTERNAL_H
#define FARROW_INTERNAL_H

#include <string.h>

#include "farrow.h"
#include "farrow_gp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FARROW_HIDDEN __attribute__((visibility("hidden")))

struct GPAppLibState;
struct GPPropertyState;

/* The file client's directory table. */
typedef struct FarrowDirRecord {
  struct FarrowDirRecord *next;
  struct FarrowDirRecord *prev;
  uint64_t handle; /* the normal world's; never leaves the library */
  uint32_t id;     /* what the TA holds */
} FarrowDirRecord;
typedef struct FarrowDirTable {
  uint32_t next_id;
  FarrowDirRecord *first; /* circular list head {next, prev} */
  FarrowDirRecord *last;
} FarrowDirTable;

typedef struct LibraryContext {
  int32_t error_number;     /* last error of the file client */
  uint8_t log_mask;
  FarrowHeap *heap;
  FarrowHeapSlots *heap_slots;
  BroltObject env;
  ObjectList singletons;    /* service objects by class id */
  ObjectList received;      /* objects the trusted OS hands over, by kind (1: IWait) */
  uint32_t selftest_state;
  TAProperties *props;      /* the library's copy */
  BroltObject framework;    /* the TA's GP entry-point object */
  void *storage_client;
  struct GPAppLibState *gp;
  void *storage_ctx;
  void *time_state;
  struct GPPropertyState *prop_state;
  uint32_t create_result;
  uint32_t create_origin;
  void *instance_data;
  uint32_t instance_word;
  int32_t fs_error;         /* last secure-file error */
  uint64_t *cycle;          /* the yield's running period (vesk_cy_context) */
  FarrowDirTable *dirs;
  void *crypto_handles;     /* the crypto engine's handle table (crypto/sw_internal.h) */
} LibraryContext;
typedef LibraryContext FarrowThreadData;

static_assert(sizeof(LibraryContext) <= TEE_OS_CONTEXT_BYTES, "the context block holds the library's record");

extern TEE_OS_THREAD_LOCAL void *vesk_tpidruro;
static inline LibraryContext *farrow_ctx(void) { return (LibraryContext *)vesk_tpidruro; }

static inline void brolt_in(BroltArg *a, const void *p, size_t n) {
  a->b.ptr = (void *)p;
  a->b.size = n;
}
static inline void brolt_out(BroltArg *a, void *p, size_t n) {
  a->b.ptr = p;
  a->b.size = n;
}
static inline int brolt_counts_are(uint32_t counts, uint32_t want) { return counts == want; }

/* The failure line every platform function logs. */
#define FARROW_LOG_RET(level, code) vesk_log((level), "%s:%d retvalue=[0x%x]", __func__, __LINE__, (unsigned)(code))

/* One invocation of a service opened for that call only. */
FARROW_HIDDEN int32_t farrow_invoke_once(uint32_t class_id, uint32_t op, BroltArg *args, uint32_t counts,
                                         int *opened);
/* One invocation of a singleton service; *opened 0 when it is missing. */
FARROW_HIDDEN int32_t farrow_invoke_singleton(uint32_t class_id, uint32_t op, BroltArg *args, uint32_t counts,
                                              int *opened);

/* Frees the crypto engine's handle table (crypto/sw_engine.cpp). */
FARROW_HIDDEN void farrow_crypto_release(void);

/* vesk_SW_Hash_Update and vesk_SW_Hash_Final on one buffer (crypto/sw_hash.cpp). */
FARROW_HIDDEN uint32_t sw_hash_update_buf(uint32_t ctx, const void *data, uint32_t len);
FARROW_HIDDEN uint32_t sw_hash_final_buf(uint32_t ctx, void *out, uint32_t cap);

/* The library's fatal stop for code that cannot go on (the stack guard). */
FARROW_HIDDEN __attribute__((noreturn)) void farrow_stop(void);

/* ---- GP layer, shared between its files ------------------------------------------------ */
typedef struct GPParams GPParams;

typedef struct GPOperation {
  uint32_t kind; /* 0 open session, 1 invoke command */
  uint32_t cancellation_id;
  uint8_t cancelled;
  uint8_t cancellation_masked;
  uint32_t command_id;
  uint32_t timeout_ms;
  uint64_t start_ms;
  uint32_t param_types;
  GPParams *params;
} GPOperation;

typedef struct GPSession {
  uint32_t refs;
  uint32_t client_login;
  uint8_t client_id[16];
  BroltObject entry_session;
  GPOperation *current;
  uint8_t closed;
} GPSession;

#define GP_SESSION_SLOTS 63u
typedef struct GPSessionTable {
  BroltObject *objects;
  uint32_t *counts;
  uint32_t capacity;
  uint32_t used;
} GPSessionTable;

typedef struct GPAppLibState {
  GPSession *current;
  uint32_t open_sessions;
  uint32_t unique_id;
  GPSessionTable table;
} GPAppLibState;

/* What one entry-point call carries for a parameter: in and out buffers,
 * memory objects and their mappings. */
typedef struct GPBuf {
  void *ptr;
  size_t size;
} GPBuf;
typedef struct GPOutBuf {
  void *ptr;
  size_t size;
  uint32_t *size_slot; /* where the final size goes */
} GPOutBuf;
struct GPParams {
  GPBuf inputs[4];
  GPOutBuf outputs[4];
  BroltObject memory_objects[4];
  BroltObject mappings[4];
  uint32_t value_sizes[4];
  uint32_t param_types;
  uint32_t null_mask;
  uint32_t *returned_size_slots[4];
  uint32_t own_returned_sizes[4];
};

/* The 16-byte parameter record of the legacy path. */
#define GP_LEGACY_PARAM_BYTES 16u

FARROW_HIDDEN uint32_t GPUtils_registerAndPrepareSharedBufferForTA(uint32_t param_types, const uint8_t *records);
FARROW_HIDDEN uint32_t GPUtils_deregisterSharedBufferForTA(uint32_t param_types, const uint8_t *records);
FARROW_HIDDEN uint32_t GPUtils_convert_internal_params(uint32_t param_types, const uint8_t *records,
                                                       TEE_Param internal[4]);
FARROW_HIDDEN void GPUtils_convert_back_params(uint32_t param_types, uint8_t *records, const TEE_Param internal[4]);
FARROW_HIDDEN GPParams *GPParams_newFromCA(uint32_t param_types, TEE_Param internal[4]);
FARROW_HIDDEN GPParams *GPParams_newFromBroltInternal(uint32_t param_types, const GPBuf inputs[4],
                                                      const GPOutBuf outputs[4]);
FARROW_HIDDEN GPParams *GPParams_prepareParams(uint32_t param_types, const GPBuf inputs[4], const GPOutBuf outputs[4],
                                               const BroltObject memory_objects[4], uint32_t null_mask,
                                               uint32_t *returned_size_slots[4]);
FARROW_HIDDEN void GPParams_fixSizes(GPParams *p);
FARROW_HIDDEN void GPParams_releaseMemoryObjects(GPParams *p);
FARROW_HIDDEN void GPParams_free(GPParams *p);
FARROW_HIDDEN int gp_param_is_memref(uint32_t type);
FARROW_HIDDEN uint32_t gp_param_type(uint32_t param_types, unsigned i);

FARROW_HIDDEN uint32_t GPFarrow_openSession(uint32_t cancellation_id, uint32_t timeout_ms, uint32_t connection_method,
                                            uint32_t param_types, GPParams *params, BroltObject credentials,
                                            uint32_t *result, uint32_t *origin, BroltObject *session_out);
FARROW_HIDDEN int32_t GPSession_invoke(void *context, uint32_t op, BroltArg *args, uint32_t counts);
FARROW_HIDDEN uint32_t GPSession_invokeCommand(GPSession *s, uint32_t command_id, uint32_t cancellation_id,
                                               uint32_t timeout_ms, uint32_t param_types, GPParams *params,
                                               uint32_t *origin);
FARROW_HIDDEN int GPOperation_isCancelled(GPOperation *op, int ask);
FARROW_HIDDEN GPAppLibState *gp_state(void);
FARROW_HIDDEN GPOperation *gp_current_operation(void);
FARROW_HIDDEN int32_t gp_internal_service_invoke(void *context, uint32_t op, BroltArg *args, uint32_t counts);

FARROW_HIDDEN uint32_t GPProperty_init(void);
FARROW_HIDDEN void GPProperty_shutdown(void);

/* GP object handles and their checks (gp_memory.c). */
#define GP_MAGIC_OBJECT 0x4A424F56u     /* "VOBJ" */
#define GP_MAGIC_ENUMERATOR 0x4D4E4556u /* "VENM" */
FARROW_HIDDEN uint32_t GPMemoryMgmt_verifyBufferWithinBounds(const void *buffer, size_t size, uintptr_t region,
                                                             size_t region_size);
FARROW_HIDDEN uint32_t gp_check_object_handle(const void *handle);
FARROW_HIDDEN uint32_t gp_check_enumerator_handle(const void *handle);
FARROW_HIDDEN uint32_t gp_check_readable_buffer(const void *buffer, size_t size);

/* Text conversions (gp_utils.c). */
FARROW_HIDDEN uint32_t GPUtils_uuidToString(const TEE_UUID *uuid, char *buffer, size_t size);
typedef struct GPTextBuf {
  char *buffer;
  size_t size;
} GPTextBuf;
FARROW_HIDDEN uint32_t GPUtils_identityToString(const TEE_Identity *identity, GPTextBuf *out);
typedef struct GPByteString {
  const uint8_t *bytes;
  size_t length;
} GPByteString;
FARROW_HIDDEN uint32_t GPUtils_byteStringToBase64Encode(const GPByteString *in, GPTextBuf *out);

#ifdef __cplusplus
}
#endif
#endif
