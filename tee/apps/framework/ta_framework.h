/*
 * What a trusted application built on the framework (framework.cpp)
 * provides: its property symbols and five hooks. The framework supplies
 * CElfFile_invoke, the module, legacy app and GP entry-point objects, and
 * weak default GP entry points (farrow_gp.h) that a TA may replace.
 *
 * The TA's heap is a region of the framework's data,
 * TA_FRAMEWORK_HEAP_BYTES long (a compile definition, 64 KiB by default);
 * ta_heapSize beyond it is cut to it.
 */
#ifndef TA_FRAMEWORK_H
#define TA_FRAMEWORK_H

#include <stdint.h>

#include "farrow.h"
#include "farrow_gp.h"

#ifndef TA_FRAMEWORK_HEAP_BYTES
#define TA_FRAMEWORK_HEAP_BYTES 65536u
#endif

#define TA_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* ---- properties (the trusted OS reads TA_METADATA itself) ---------------------------- */
extern TA_EXPORT const char TA_METADATA[];
extern const char *const TA_APP_NAME;
extern const char *const ta_version;
extern const char *const ta_description;
extern const uint32_t ta_stackSize;
extern const uint32_t ta_heapSize;
extern const uint8_t ta_cryptoSelfTest;
extern const uint8_t ta_multiSession;
extern const uint8_t ta_filesNoPersist;
extern const uint32_t TA_MAX_STORAGE_FILES;
extern const uint32_t ta_minExecTimeout;
extern const uint32_t ta_minWaitTimeout;
extern const uint32_t TA_CUSTOM_PROPERTIES_NUM;
extern const TACustomProperty ta_customProperties[];

/* The properties most TAs share, defined at once (inside extern "C"):
 * description "None", no self-tests, files kept, 60 storage files, the
 * default 800 ms run and 50 ms wait of the cooperative yield. */
#define TA_STANDARD_PROPERTIES(version, stack_bytes, heap_bytes, multi_session) \
  const char *const ta_version = version;                                     \
  const char *const ta_description = "None";                                  \
  const uint32_t ta_stackSize = stack_bytes;                                  \
  const uint32_t ta_heapSize = heap_bytes;                                    \
  const uint8_t ta_cryptoSelfTest = 0;                                        \
  const uint8_t ta_multiSession = multi_session;                              \
  const uint8_t ta_filesNoPersist = 0;                                        \
  const uint32_t TA_MAX_STORAGE_FILES = 60;                                   \
  const uint32_t ta_minExecTimeout = 800;                                     \
  const uint32_t ta_minWaitTimeout = 50;

/* ---- hooks ----------------------------------------------------------------------------- */
/* Once at start-up, after the create entry point; its result is ignored. */
void tz_app_init(void);
/* The first step of shutdown. */
void tz_app_shutdown(void);
/* Module op 0 with a class id other than 0: the object into *out; the
 * result is the op's. */
int32_t tz_module_open(uint32_t class_id, BroltObject credentials, BroltObject *out);
/* Legacy op 0 with command 0 (the op then answers 0). */
void tz_app_cmd_handler(void *request, uint32_t request_len, void *response);
/* Legacy op 1: the TA's app object into *out; the result is the op's. */
int32_t app_getAppObject(BroltObject in, BroltObject *out);

#ifdef __cplusplus
}
#endif
#endif
