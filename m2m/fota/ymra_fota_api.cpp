// The FOTA API (fota_api.h): handles and the shared context, the result
// codes, the trace settings, the package area's information and block
// writes, the start of an update, and the report sink of the AT-driven
// check.
//
// Lock: the handle list has its own; g_ctx_lock guards the making and the
// release of the shared context. The busy flag is tested and set without a
// lock (downloads and checks set it, the task that ends them clears it).
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fota_api.h"
#include "fota_internal.h"
#include "ymra_list.h"
#include "ymra_os.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

// Made by the first init and kept after the last deinit, so having no handle left shows as a count
// of 0, not as a null pointer.
YMRA_HANDLE_LIST *g_handles;
// Lives from the first successful init to the release of the last handle. A listed handle
// therefore implies a context, which is why begin uses g_ctx without a null test once listed has
// said yes.
YMRA_FOTA_CONTEXT *g_ctx;
const ymra_fota_download_ops *g_download_ops;
zelt_lazy_pimutex g_ctx_lock;

// The report sink (only the AT-driven check sets it) and the line buffer
// it shares with the update agent's lines.
struct Sink {
  ymra_atp_handle_t atp = nullptr;
  uint8_t instance = 0;
  bool on = false;
  uint16_t verbosity = 0;
};
Sink g_sink;
char g_line[YMRA_FOTA_REPORT_LINE_BYTES];
zelt_lazy_pimutex g_line_lock;
// The handle list and the shared context live in the module-API pool, and
// the sink names an AT instance: all of them the boot's. The download
// operations are the composition's and stay.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_handles = nullptr;
  g_ctx = nullptr;
  g_sink = Sink{};
});

// Answers from the list and does not read through h, so a pointer whose handle was already
// released can still be asked about. Before the first init there is no list and the answer is
// false.
bool listed(const YMRA_FOTA_HANDLE *h) {
  return h && g_handles && ymra_FindHandleInList(g_handles, const_cast<YMRA_FOTA_HANDLE *>(h)) >= 0;
}

void report_failure(uint8_t code) {
  FOTA_LOG_ERROR("Error %d", (int)code);
  ymra_fota_urc_printf(YMRA_FOTA_URC_ALWAYS, "#OTAUP: error %d", (int)code);
}

void free_handle(YMRA_FOTA_HANDLE *h) {
  ymra_os_free(h->download_path);
  ymra_os_free(h);
}

}  // namespace

namespace fota_internal {

YMRA_FOTA_CONTEXT *context() { return g_ctx; }

// OK and STARTED pass without a report, so the download start, which must report a bare STARTED as
// an error, calls report_failure itself.
void set_result(uint8_t code) {
  if (g_ctx) g_ctx->last_result = code;
  if (code != YMRA_FOTA_RESULT_OK && code != YMRA_FOTA_RESULT_STARTED) report_failure(code);
}

// STARTED is stored on entry and stays the last result until finish or another store replaces it.
// With refuse_busy false the package check gets in even while the busy flag is set.
bool begin(YMRA_FOTA_HANDLE *h, bool refuse_busy) {
  if (!listed(h)) {
    // Not stored: the code of an invalid handle belongs to no context.
    report_failure(YMRA_FOTA_RESULT_HANDLE);
    return false;
  }
  if (refuse_busy && g_ctx->busy) {
    set_result(YMRA_FOTA_RESULT_BUSY);
    return false;
  }
  g_ctx->last_result = YMRA_FOTA_RESULT_STARTED;
  return true;
}

// The handle is looked up again because it may have been released while the operation ran, and the
// context with it; the failure is then reported but not stored. code counts only when ok is false:
// finish(h, false, YMRA_FOTA_RESULT_WRITE) stores WRITE and returns 0.
int32_t finish(YMRA_FOTA_HANDLE *h, bool ok, uint8_t code) {
  if (!listed(h)) {
    report_failure(YMRA_FOTA_RESULT_HANDLE);
    return 0;
  }
  set_result(ok ? (uint8_t)YMRA_FOTA_RESULT_OK : code);
  return ok ? 1 : 0;
}

void report_sink_set(ymra_atp_handle_t atp, uint8_t instance, bool on) {
  g_sink.atp = atp;
  g_sink.instance = instance;
  g_sink.on = on;
}

void report_verbosity_set(uint16_t verbose) { g_sink.verbosity = verbose; }

bool read_header(uint8_t *out) {
  return ymra_fota_base_partition_data_read(YMRA_FOTA_PART_PACKAGE, 0, out, kHeaderBytes) == 1;
}

// Entries lie back to back behind the header: entry 2 starts at kHeaderBytes + 2 * kEntryBytes. i
// is not compared with the package's count here, so callers keep it in range.
bool read_entry(uint16_t i, uint8_t *out) {
  return ymra_fota_base_partition_data_read(YMRA_FOTA_PART_PACKAGE, kHeaderBytes + kEntryBytes * (uint32_t)i, out,
                                            kEntryBytes) == 1;
}

}  // namespace fota_internal

using namespace fota_internal;

extern "C" {

char *ymra_fota_line_buffer(void) { return g_line; }

int32_t ymra_fota_urc_printf(uint16_t level, const char *fmt, ...) {
  // A line passes when its level is below the verbosity: at verbosity 2 a level 1 line is sent and
  // a level 2 line is dropped. YMRA_FOTA_URC_ALWAYS skips that comparison but still needs the sink
  // to be on.
  if (!g_sink.on || !fmt || (level >= g_sink.verbosity && level != YMRA_FOTA_URC_ALWAYS)) return 0;
  zelt_pimutex_guard g(g_line_lock.get());
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(g_line, sizeof g_line, fmt, ap);
  va_end(ap);
  ymra_atp_msgout(g_sink.atp, g_sink.instance, g_line);
  return 1;
}

int ymra_fota_handle_valid(const YMRA_FOTA_HANDLE *h) { return listed(h) ? 1 : 0; }

void ymra_fota_package_changed(void) {
  zelt_pimutex_guard g(g_ctx_lock.get());
  if (g_ctx) g_ctx->package_checked = 0;
}

int32_t ymra_fota_init(YMRA_FOTA_HANDLE **out, YMRA_FOTA_CB cb, uintptr_t user_data) {
  if (!out) return 0;
  *out = nullptr;
  if (!cb) FOTA_LOG_ERROR("ymra_fota_init invalid callback");
  zelt_pimutex_guard g(g_ctx_lock.get());
  // Remembers whether this call made the context, so that a failure further down does not take
  // away one that other handles use.
  const bool made = !g_ctx;
  if (made) {
    g_ctx = static_cast<YMRA_FOTA_CONTEXT *>(ymra_os_calloc(sizeof(YMRA_FOTA_CONTEXT)));
    if (!g_ctx) {
      FOTA_LOG_ERROR("Error %d", YMRA_FOTA_RESULT_NO_MEMORY);
      return 0;
    }
    g_ctx->last_result = YMRA_FOTA_RESULT_OK;
  }
  auto *h = static_cast<YMRA_FOTA_HANDLE *>(ymra_os_calloc(sizeof(YMRA_FOTA_HANDLE)));
  if (!g_handles) g_handles = ymra_createList(YMRA_LIST_FLAG_UNIQUE, nullptr);
  if (!h || !g_handles || ymra_AddItemIntoList(g_handles, h) < 0 || ymra_ListStatus(g_handles) != YMRA_LIST_OK) {
    FOTA_LOG_ERROR("Error %d", YMRA_FOTA_RESULT_NO_MEMORY);
    ymra_os_free(h);
    if (made || (g_handles && ymra_GetListCount(g_handles) == 0)) {
      ymra_os_free(g_ctx);
      g_ctx = nullptr;
    }
    return 0;
  }
  h->callback = cb;
  h->user_data = user_data;
  h->context = g_ctx;
  *out = h;
  return 1;
}

int32_t ymra_fota_deinit(YMRA_FOTA_HANDLE *h) {
  if (!begin(h)) return 0;
  zelt_pimutex_guard g(g_ctx_lock.get());
  // The lookup is repeated under the lock, since another deinit may have pulled the handle after
  // begin looked.
  const int i = ymra_FindHandleInList(g_handles, h);
  if (i < 0 || !ymra_PullItemFromList(g_handles, i)) return finish(h, false, YMRA_FOTA_RESULT_HANDLE);
  free_handle(h);
  if (ymra_GetListCount(g_handles) == 0) {
    // The downloads' tasks end with the last handle, and their context.
    if (g_ctx->download && g_download_ops && g_download_ops->release) g_download_ops->release(g_ctx->download);
    g_ctx->download = nullptr;
    ymra_os_free(g_ctx);
    g_ctx = nullptr;
  } else {
    // Stored directly: finish would no longer find the handle and would report it as invalid.
    g_ctx->last_result = YMRA_FOTA_RESULT_OK;
  }
  return 1;
}

void ymra_fota_wipe(void *p, size_t n) {
  // volatile keeps the compiler from dropping the stores when the memory is not read again, as
  // happens just before a free.
  volatile uint8_t *b = static_cast<volatile uint8_t *>(p);
  for (size_t i = 0; p && i < n; i++) b[i] = 0;
}

void ymra_fota_download_ops_set(const ymra_fota_download_ops *ops) { g_download_ops = ops; }

int32_t ymra_fota_download_start(YMRA_FOTA_HANDLE *h, uint8_t mode, const void *params) {
  if (!begin(h)) return 0;
  // Tested and set without a lock: the task that ends the download
  // clears it.
  g_ctx->busy = 1;
  // Still STARTED after a failure when the start operation gave no reason or no operation is set;
  // that case is reported below without set_result, which would stay silent.
  uint8_t code = YMRA_FOTA_RESULT_STARTED;
  if (g_download_ops && g_download_ops->start && g_download_ops->start(h, mode, params, &code) == 1) {
    g_ctx->last_result = YMRA_FOTA_RESULT_OK;
    return 1;
  }
  g_ctx->busy = 0;
  if (code == YMRA_FOTA_RESULT_STARTED) {
    g_ctx->last_result = YMRA_FOTA_RESULT_STARTED;
    report_failure(YMRA_FOTA_RESULT_STARTED);
  } else {
    set_result(code);
  }
  return 0;
}

int32_t ymra_fota_reset(YMRA_FOTA_HANDLE *h) {
  if (!begin(h)) return 0;
  g_ctx->package_checked = 0;
  return finish(h, true, 0);
}

// begin is not used because its STARTED would overwrite the result being asked for. Reading also
// clears: the first call after a failure gives its code, a second one right after gives OK.
int32_t ymra_fota_result_get(YMRA_FOTA_HANDLE *h, uint8_t *out) {
  if (!listed(h)) {
    report_failure(YMRA_FOTA_RESULT_HANDLE);
    return 0;
  }
  if (g_ctx->busy) {
    set_result(YMRA_FOTA_RESULT_BUSY);
    return 0;
  }
  if (!out) return 0;
  *out = g_ctx->last_result;
  g_ctx->last_result = YMRA_FOTA_RESULT_OK;
  return 1;
}

int32_t ymra_fota_config_set(YMRA_FOTA_HANDLE *h, uint16_t verbose, uint16_t speed) {
  if (!begin(h)) return 0;
  if (verbose >= 65535) {
    FOTA_LOG_ERROR("Invalid trace verbose level %d", (int)verbose);
    return finish(h, false, YMRA_FOTA_RESULT_VERBOSE);
  }
  if (speed >= 65535) {
    FOTA_LOG_ERROR("Invalid trace speed %d", (int)speed);
    return finish(h, false, YMRA_FOTA_RESULT_SPEED);
  }
  YMRA_FOTA_STATE_RECORD r;
  if (!ymra_fota_state_record_read(&r)) return finish(h, false, YMRA_FOTA_RESULT_READ);
  // A verbosity of 4 and a speed of 0 mean "leave as stored": verbose 2 with speed 0 changes the
  // verbosity alone. The record is read first so that its other fields survive the write.
  if (verbose != 4) r.verbose = verbose;
  if (speed != 0) r.speed = speed;
  return finish(h, ymra_fota_state_record_write(&r) == 1, YMRA_FOTA_RESULT_WRITE);
}

int32_t ymra_fota_config_get(YMRA_FOTA_HANDLE *h, uint16_t *verbose, uint16_t *speed) {
  if (!begin(h)) return 0;
  YMRA_FOTA_STATE_RECORD r;
  if (!verbose || !speed || !ymra_fota_state_record_read(&r)) return finish(h, false, YMRA_FOTA_RESULT_READ);
  *verbose = r.verbose;
  *speed = r.speed;
  return finish(h, true, 0);
}

int32_t ymra_fota_partition_info_get(YMRA_FOTA_HANDLE *h, uint32_t *block_size, uint32_t *partition_size) {
  if (!begin(h)) return 0;
  return finish(h, ymra_fota_base_partition_info_get(YMRA_FOTA_PART_PACKAGE, block_size, partition_size) == 1,
                YMRA_FOTA_RESULT_INFO);
}

int32_t ymra_fota_partition_block_write(YMRA_FOTA_HANDLE *h, uint32_t offset, const uint8_t *data) {
  if (!begin(h)) return 0;
  // Cleared before the write is tried, so a write that fails halfway also calls for a new check.
  g_ctx->package_checked = 0;
  uint32_t block = 0, size = 0;
  // The order matters: the info call refuses a zero block size, which makes the modulo possible.
  // With blocks of 0x20000, offset 0x40000 is taken and 0x40800 refused. data must hold a whole
  // block.
  const bool ok = data && ymra_fota_base_partition_info_get(YMRA_FOTA_PART_PACKAGE, &block, &size) == 1 &&
                  offset % block == 0 && offset < size &&
                  ymra_fota_base_partition_block_write(YMRA_FOTA_PART_PACKAGE, offset, data) == 1;
  return finish(h, ok, YMRA_FOTA_RESULT_WRITE);
}

int32_t ymra_fota_update_package_check(YMRA_FOTA_HANDLE *h, uint8_t source) {
  report_sink_set(nullptr, 0, false);
  return ymra_fota_update_package_check_setup_verbose(h, source);
}

// Starts nothing by itself: it leaves the request in the state record. The record is read first,
// so the trace settings and the backup offsets stored by the check are kept.
int32_t ymra_fota_start(YMRA_FOTA_HANDLE *h) {
  if (!begin(h)) return 0;
  if (!g_ctx->package_checked) {
    FOTA_LOG_ERROR("Can not start update");
    return finish(h, false, YMRA_FOTA_RESULT_WRITE);
  }
  YMRA_FOTA_STATE_RECORD r;
  if (!ymra_fota_state_record_read(&r)) return finish(h, false, YMRA_FOTA_RESULT_WRITE);
  r.state = YMRA_FOTA_STATE_REQUESTED;
  // The complement lets a reader of the record test the state: 0x0001 would pair with 0xFFFE.
  r.check = (uint16_t)~r.state;
  r.word_a = r.word_c = r.word_d = 0xFFFF;
  r.word_b = 0;
  r.checked_status = YMRA_FOTA_CHECKED_NONE;
  std::memset(r.reserved, 0xFF, sizeof r.reserved);
  return finish(h, ymra_fota_state_record_write(&r) == 1, YMRA_FOTA_RESULT_WRITE);
}

int32_t ymra_fota_download_path_set(YMRA_FOTA_HANDLE *h, const char *path) {
  if (!h || !path || !listed(h)) return -1;
  if (g_ctx->busy) {
    set_result(YMRA_FOTA_RESULT_BUSY);
    return 0;
  }
  ymra_os_free(h->download_path);
  h->download_path = nullptr;
  const size_t n = std::strlen(path);
  // The extra byte is the terminator: it comes from the zero fill, as memcpy copies just the n
  // characters.
  auto *copy = static_cast<char *>(ymra_os_calloc(n + 1));
  if (!copy) return 0;
  std::memcpy(copy, path, n);
  h->download_path = copy;
  return 1;
}

// Shares the handle's one string with the download path, so setting either replaces the other.
int32_t ymra_fota_store_config(YMRA_FOTA_HANDLE *h, const char *configuration) {
  return ymra_fota_download_path_set(h, configuration);
}

int32_t ymra_fota_partition_erase(YMRA_FOTA_HANDLE *h, uint16_t id) {
  if (!begin(h)) return 0;
  uint32_t block = 0, size = 0, base = 0;
  bool ok = ymra_fota_base_partition_info_get(id, &block, &size) == 1 &&
            ymra_fota_base_partition_offset_get(id, &base) == 1;
  // The byte operations add the package area's base themselves.
  if (id == YMRA_FOTA_PART_PACKAGE) base = 0;
  // Stops at the first block that fails; the blocks before it stay erased.
  for (uint32_t at = 0; ok && at < size; at += block) ok = ymra_fota_base_partition_block_clear(id, base + at) == 1;
  return finish(h, ok, YMRA_FOTA_RESULT_WRITE);
}

}  // extern "C"
