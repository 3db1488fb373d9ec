// The virtual SIM's personalisation, the room it needs in the application
// memory before a dormant SimOs starts again, and the shadow APN
// (ymra_sim.h).
//
// Personalisation: the waiter (simPerso, on the caller's task) owns the
// gate "simPerso": it makes it, waits, and is the only one that deletes
// it. The answer (router sub 7) and the 60 s timer only store and give,
// so an answer after the time-out cannot touch a gate that is gone. The
// answer's bytes are copied (g_answer_lock) into the state and stay until
// the next answer; simPerso's caller gets a copy of its own.
//
// Decisions:
//  - The RAM the SimOs image needs is the crypto size when the image is
//    encrypted, else the module block its preamble asks for, else (a
//    signed image) the image's size.
//  - The application manager's task is not raised while applications are
//    stopped: the stops here are synchronous calls of this task.
#include <cstdio>
#include <cstring>

#include "hw/hw.h"
#include "rtos/rtos_module.h"
#include "ymra_appmng.h"
#include "ymra_fs.h"
#include "ymra_pdp.h"
#include "ymra_sim_internal.h"

using namespace ymra_sim;

namespace {

constexpr uint32_t kChunkBytes = 1024, kBlock = 16;
constexpr uint32_t kPersoTimeoutMs = 60000;
constexpr char kSectFile[] = "/sect_data.der";
constexpr char kTimeoutText[] = "PERSO_TIMEOUT";
constexpr uint32_t kApnMax = 150;
constexpr uint32_t kStopWaitMs = 200;
constexpr uint32_t kMaxApps = 8;
// The application manager's task runs at this priority while applications
// are stopped to make room for the virtual SIM.
constexpr uint32_t kGainPriority = 10;


State &S() { return state(); }
zelt_lazy_pimutex g_answer_lock;
// The copy of the answer handed to simPerso's caller: a late answer
// replaces the state's copy, never this one; freed by the next simPerso.
uint8_t *g_handed = nullptr;

void ymra_sim_crypto_timeout_cb(uintptr_t) {
  S().perso_timed_out = 1;
  S().perso.give();
}

void write_hex_file(const char *path, const uint8_t *bytes, uint16_t len) {
  char *text = static_cast<char *>(zelt_calloc(1, 2u * len + 1));
  if (!text) return;
  ymra_sim_bin2hex(bytes, len, text);
  if (!write_file(path, text, 2u * len)) SIM_TRACE("can't write %s", path);
  zelt_free(text);
}

// Stops applications, the largest first, until the pool has need bytes
// free in one block: 0, or after a failure every application stopped (1,
// -4 when that fails too).
int free_ram_for(rtos_byte_pool *pool, uint32_t need) {
  const uint8_t count = ymra_appMng_count();
  if (count > kMaxApps) {
    SIM_TRACE("ERROR nbr_elements %d", count);
    return -3;
  }
  uint32_t ram[kMaxApps] = {};
  for (uint8_t i = 0; i < count; i++) {
    ymra_appmng_app *app = ymra_appMng_getHandleByIndex(i);
    if (!app) {
      SIM_TRACE("ERROR ymra_appMng_getHandleByN count %d", i);
      return stopOrRun(YMRA_APPMNG_STOP_ALL_MODE, -1) == 1 ? 1 : -4;
    }
    const uint32_t st = ymra_appMng_state(app) & 0xFu;
    ram[i] = (st == YMRA_APPMNG_STATE_RUNNING || st == YMRA_APPMNG_STATE_STOPPING) && app->instance
                 ? app->instance->memory_size
                 : 0;
  }
  uint32_t avail = pool->available;
  while (avail < need) {
    int pick = -1;
    for (int i = 0; i < count; i++)
      if (ram[i] && (pick < 0 || ram[i] > ram[pick])) pick = i;
    if (pick < 0 || ymra_appMng_stop(ymra_appMng_getHandleByIndex(static_cast<uint8_t>(pick))) != 0) {
      SIM_TRACE("ERROR ymra_appMng_stop nbr %d", pick);
      return stopOrRun(YMRA_APPMNG_STOP_ALL_MODE, -1) == 1 ? 1 : -4;
    }
    zelt_sleep_timetick_nondeferrable(hw::ms_to_ticks(kStopWaitMs));
    ram[pick] = 0;
    const uint32_t now = pool->available;
    if (now <= avail) zelt_sleep_timetick_nondeferrable(hw::ms_to_ticks(kStopWaitMs));
    avail = pool->available;
    if (avail >= need) {
      void *blk = nullptr;
      if (rtos_module_block_alloc(need, &blk) != 0 || !blk) {
        SIM_TRACE("ERROR ymra_os_malloc_HBmem");
        avail = need - 1;
      } else {
        rtos_module_block_release(blk);
      }
    }
  }
  return 0;
}

}  // namespace

extern "C" {

void ymra_sim_crypto_resp(int8_t result, const uint8_t *response, uint16_t length) {
  State &s = S();
  {
    zelt_pimutex_guard g(g_answer_lock.get());
    zelt_free(s.perso_resp);
    s.perso_resp = nullptr;
    if (response && length) {
      s.perso_resp = static_cast<uint8_t *>(zelt_malloc(length));
      if (s.perso_resp) std::memcpy(s.perso_resp, response, length);
    }
    s.perso_len = s.perso_resp ? length : 0;
    s.perso_result = result;
  }
  s.perso.give();
}

int simPerso(const char *path, uint32_t size, int encrypted, const uint8_t iv[16], const YMRA_VSIM_CIPHER *cipher,
             const uint8_t **response, uint16_t *response_len) {
  State &s = S();
  YMRA_SIM_HANDLE h = s.handle.load();
  if (!h || s.simos_dir || !path || !response || !response_len) return 0;
  if (encrypted && (!cipher || !cipher->decrypt || !iv)) return 0;
  *response = nullptr;
  *response_len = 0;
  zelt_free(g_handed);
  g_handed = nullptr;
  const int fd = ymra_fs_open(path, YMRA_FS_O_RDONLY, 0);
  if (fd < 0) return 0;
  const uint32_t room = encrypted ? (size + kBlock - 1) / kBlock * kBlock : size;
  auto *data = static_cast<uint8_t *>(zelt_calloc(1, room ? room : 1));
  auto *chunk = encrypted ? static_cast<uint8_t *>(zelt_calloc(1, kChunkBytes)) : nullptr;
  if (!data || (encrypted && !chunk)) {
    zelt_free(data);
    zelt_free(chunk);
    ymra_fs_close(fd);
    return 0;
  }
  uint32_t offset = 0;
  bool ok = true;
  while (offset < size) {
    const uint32_t want = size - offset < kChunkBytes ? size - offset : kChunkBytes;
    if (!encrypted) {
      const int32_t n = ymra_fs_read(fd, data + offset, want);
      if (n <= 0) break;  // a file shorter than its size ends here
      offset += static_cast<uint32_t>(n);
      continue;
    }
    std::memset(chunk, 0, kChunkBytes);
    const int32_t n = ymra_fs_read(fd, chunk, want);
    if (n <= 0) break;
    const uint32_t padded = (static_cast<uint32_t>(n) + kBlock - 1) / kBlock * kBlock;
    if (cipher->decrypt(cipher->ctx, chunk, data + offset, padded, iv) != 1) {
      ok = false;
      break;
    }
    offset += static_cast<uint32_t>(n);
  }
  zelt_free(chunk);
  if (ymra_fs_close(fd) != 0 || !ok) {
    zelt_free(data);
    return 0;
  }
  s.perso_timed_out = 0;
  s.perso_result = 0;
  s.perso.create();
  YMRA_OS_TMR_HANDLE timer = nullptr;
  if (ymra_os_utils_tmr_create(&timer, kPersoTimeoutMs, ymra_sim_crypto_timeout_cb, 0) != YMRA_OS_SUCCESS) {
    s.perso.remove();
    zelt_free(data);
    return 0;
  }
  s.perso_payload.size = offset;
  s.perso_payload.data = data;
  ymra_sim_notify(h, YMRA_SIM_EV_PERSO, &s.perso_payload);
  s.perso.wait(0);
  ymra_os_utils_tmr_delete(timer);
  s.perso_payload.size = 0;
  s.perso_payload.data = nullptr;
  zelt_free(data);
  s.perso.remove();  // the only deletion: the answer and the timer only give
  if (s.perso_timed_out) {
    SIM_TRACE("VSIM Perso Timeout ");
    if (vsim_remove_dir(kSimosDir) != -1) s.simos_dir = 0;
    if (remove_file(kPersoFile)) s.perso_file = 0;
    write_file(kPersoErrFile, kTimeoutText, sizeof kTimeoutText - 1);
    return 0;
  }
  int8_t result;
  {
    zelt_pimutex_guard g(g_answer_lock.get());
    result = s.perso_result;
    if (s.perso_resp && (g_handed = static_cast<uint8_t *>(zelt_malloc(s.perso_len))) != nullptr) {
      std::memcpy(g_handed, s.perso_resp, s.perso_len);
      *response = g_handed;
      *response_len = s.perso_len;
    }
  }
  if (*response) {
    char *text = static_cast<char *>(zelt_calloc(1, 2u * *response_len + 1));
    if (text) {
      ymra_sim_bin2hex(*response, *response_len, text);
      SIM_TRACE("Perso Error %s", text);
      zelt_free(text);
    }
    if (result == 0) {
      write_hex_file(kPersoErrFile, *response, *response_len);
    } else {
      remove_file(kPersoErrFile);
      write_hex_file(kPersoFile, *response, *response_len);
      if (result == 1) s.perso_file = 1;
    }
  }
  if (result == 0) {
    vsim_remove_dir(kSimosDir);
    remove_file(kPersoFile);
  } else {
    s.simos_dir = 1;
  }
  return result;
}

int ymra_vsim_perso_from_file(int encrypted, const uint8_t iv[16], const YMRA_VSIM_CIPHER *cipher,
                              const uint8_t **response, uint16_t *response_len) {
  const int32_t size = file_size(kSectFile);
  if (size < 0) return 0;
  return simPerso(kSectFile, static_cast<uint32_t>(size), encrypted, iv, cipher, response, response_len);
}

void ymra_vsim_perso_answer(ymra_atp_handle_t h, uint8_t instance, const uint8_t *response, uint16_t length) {
  if (!response || !length) return;
  char *line = static_cast<char *>(zelt_calloc(1, 2u * length + 16));
  if (!line) return;
  std::memcpy(line, "#SECP: \"", 8);
  ymra_sim_bin2hex(response, length, line + 8);
  std::memcpy(line + 8 + 2u * length, "\"", 2);
  ymra_atp_msgout(h, instance, line);
  zelt_free(line);
}

int _ymra_sim_vsimGainRam(void) {
  uint32_t need = 0;
  if (ymra_appMng_getCryptoAppRamSize(kSimosImage, &need) != 1) {
    uint8_t pre[RTOS_MODULE_PREAMBLE_SIZE] = {};
    uint32_t code = 0;
    const int32_t size = file_size(kSimosImage);
    if (read_file(kSimosImage, pre, sizeof pre) != static_cast<int32_t>(sizeof pre) || size <= 0) {
      SIM_TRACE("ERROR ymra_appMng_getSimosRamSize");
      return -6;
    }
    // A preamble image names its block; a signed image is bounded by its size.
    if (rtos_module_block_size(pre, &code, &need) != 0) need = static_cast<uint32_t>(size);
  }
  rtos_byte_pool *pool = rtos_module_pool();
  if (!pool) {
    SIM_TRACE("ERROR getRAM_avaitotal=%d available=%d", 0, 0);
    return -1;
  }
  if (pool->size < need) {
    SIM_TRACE("ERROR ram_size %u > total %u", (unsigned)need, (unsigned)pool->size);
    return -7;
  }
  if (pool->available >= need) return 0;
  if (changePriority(kGainPriority) != 0) {
    SIM_TRACE("ERROR changePriority");
    return -2;
  }
  int rc = free_ram_for(pool, need);
  if (restorePriority() != 0) {
    SIM_TRACE("ERROR restorePriority");
    if (rc >= 0) rc = -5;
  }
  return rc;
}

int changePriority(uint32_t priority) {
  YMRA_OS_TASK_HANDLE t = ymra_appMng_task();
  if (ymra_os_taskSetPriority(t, priority) != YMRA_OS_SUCCESS) return 1;
  if (ymra_os_taskSetThreshold(t, priority) != YMRA_OS_SUCCESS) {
    ymra_os_taskSetPriority(t, YMRA_APPMNG_TASK_PRIORITY);
    return 1;
  }
  return 0;
}

int restorePriority(void) {
  YMRA_OS_TASK_HANDLE t = ymra_appMng_task();
  const bool ok = ymra_os_taskSetPriority(t, YMRA_APPMNG_TASK_PRIORITY) == YMRA_OS_SUCCESS &&
                  ymra_os_taskSetThreshold(t, YMRA_APPMNG_TASK_PRIORITY) == YMRA_OS_SUCCESS;
  return ok ? 0 : 1;
}


int ymra_vsim_shadow_file(int write, YMRA_VSIM_SHADOW *record) {
  if (!record || (write && record->enable && record->cid == 0) || std::strlen(record->apn) > kApnMax) {
    SIM_TRACE("SIM simShadow %p", static_cast<void *>(record));
    return -1;
  }
  if (write) {
    char line[200];
    const int n = record->enable ? std::snprintf(line, sizeof line, "%hu,%hu,%s", (unsigned short)record->enable,
                                                 (unsigned short)record->cid, record->apn)
                                 : std::snprintf(line, sizeof line, "0,0,");
    if (!write_file(kShadowFile, line, static_cast<uint32_t>(n) + 1)) {
      SIM_TRACE("SIM unable to write file");
      return 0;
    }
    return 1;
  }
  char line[164] = {};
  const int32_t n = read_file(kShadowFile, line, sizeof line - 1);
  if (n < 0) return -3;
  if (n > 162 && !std::memchr(line, 0, 163)) {
    SIM_TRACE("SIM corrupted file");
    return 0;
  }
  int enable = -1, cid = -1;
  char apn[160] = {};
  const int got = std::sscanf(line, "%d,%d,%159s", &enable, &cid, apn);
  if (got < 2 || (enable != 0 && enable != 1) || (enable == 1 && cid == 0) || std::strlen(apn) > kApnMax) {
    SIM_TRACE("SIM enable %d cid %d apn %s", enable, cid, apn);
    return 0;
  }
  record->enable = static_cast<uint8_t>(enable);
  record->cid = static_cast<uint8_t>(cid);
  std::memcpy(record->apn, apn, std::strlen(apn) + 1);  // at most 151 bytes with its NUL
  return 1;
}

int ymra_vsim_shadow_restore(uint32_t flag) {
  if (flag != 0) return 0;
  YMRA_VSIM_SHADOW rec{};
  const int rc = ymra_vsim_shadow_file(0, &rec);
  if (rc == -3) return -3;
  if (rc != 1) {
    SIM_TRACE("SIM shadow read %d", rc);
    return rc;
  }
  int result = 1;
  if (rec.enable && !with_pdp(
                        [](void *pdp, void *arg) {
                          auto *r = static_cast<YMRA_VSIM_SHADOW *>(arg);
                          const int32_t rc = ymra_pdp_APN_set(static_cast<ymra_pdp_handle>(pdp), r->cid, r->apn);
                          if (rc != 1) SIM_TRACE("APN set %d", (int)rc);
                          return rc == 1;
                        },
                        &rec))
    result = 0;
  if (!remove_file(kShadowFile)) {
    SIM_TRACE("shadow file not removed");
    return 0;
  }
  return result;
}

}  // extern "C"
