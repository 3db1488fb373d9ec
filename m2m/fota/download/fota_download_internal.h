// The downloads' shared pieces: the download context (one, in the FOTA
// API's shared context), its task slots and the end of a download.
#pragma once

#include <atomic>
#include <cstdint>

#include "fota_api.h"
#include "ymra_fota.h"
#include "ymra_fota_download.h"
#include "ymra_os.h"
#include "ymra_pdp.h"
#include "ymra_trace.h"

#define FOTA_DL_ERR(...) ymra_trace_log(__FILE__, __LINE__, TC_FOTA, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)
#define FOTA_DL_INFO(...) ymra_trace_log(__FILE__, __LINE__, TC_FOTA, YMRA_TRACE_LEVEL_INFO, __VA_ARGS__)

namespace fota_download {

constexpr uint32_t kTaskPriority = 230;
constexpr uint32_t kFtpTaskStack = 12288;
constexpr uint32_t kHttpTaskStack = 11264;
constexpr uint32_t kPathMax = 128;

// The task argument {handle, user data}.
struct TaskArg {
  YMRA_FOTA_HANDLE *handle;
  uintptr_t user_data;
};

struct Download {
  ymra_fota_ftp_params ftp;
  ymra_fota_http_params http;
  ymra_fota_tls_settings tls;
  bool has_tls;
  YMRA_OS_TASK_HANDLE tasks[YMRA_FOTA_DL_TASKS];
  std::atomic<bool> ended[YMRA_FOTA_DL_TASKS];
  uint32_t slot;          // the running download's task slot
  void *work;             // the HTTP download's session
  YMRA_FOTA_CB callback;
  TaskArg *arg;
  char path[kPathMax];    // the handle's download path ("" none)
};

// Ends the tasks that have ended (all of them, terminating the running
// ones, when forced); the first free slot, or -1.
int32_t take_slot(Download *d, bool force);
// Creates a task in slot; true when it runs.
bool start_task(Download *d, uint32_t slot, const char *name, uint32_t stack, void (*entry)(uintptr_t));
// The end of a download: busy cleared, event 1 {result, received} to the
// handle's callback, the task argument freed, the slot marked ended.
void finish(Download *d, uint8_t result, uint32_t received);
constexpr uint32_t kRetryMs = 5000;

// Brings the context up unless it is up (at most 5 requests, 5 s apart):
// true with a PDP handle (whose release ends a call it brought up).
bool pdp_activate(ymra_pdp_handle *out, uint8_t cid, bool *activated);
// Wipes a text field.
void wipe(void *p, uint32_t n);

// Mode 0: 1 when the HTTP task runs; *code the result code else.
int32_t ymra_fota_http_start(Download *d, uint32_t slot, uint8_t *code);
void http_release(Download *d);

extern const uint8_t kBuiltinCa[];
extern const uint32_t kBuiltinCaBytes;

}  // namespace fota_download
