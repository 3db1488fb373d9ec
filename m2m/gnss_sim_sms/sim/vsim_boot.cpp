// The virtual SIM's start-up and state (ymra_sim.h): whether the SimOs
// application runs ("vsimTask", once per boot, started by the main task
// after the AT parser), the selection between the virtual and the
// physical card, the dormant state, and the modem's AT-service requests.
//
// Decisions:
//  - The customisation code (NV item 50107) is waited for at most 5 s: a
//    modem that never answers leaves the virtual SIM unavailable instead
//    of holding "vsimTask" for ever.
//  - An image that fails its checksums counts as refused by the loader
//    (state 3, no restart), like one the loader does not take.
//  - Enabling before this boot has read the personalisation flags (the
//    start-up ended early: unavailable or dormant) is refused without
//    wiping the personalisation, which an enable otherwise does when it
//    finds the flags incomplete.
//  - The readiness wait's later passes without "simKick" give up after
//    10 s like the first pass (state 6), so no start that ended early can
//    hold a caller for ever.
#include <cstring>

#include "hw/hw.h"
#include "ymra_appmng.h"
#include "ymra_fs.h"
#include "ymra_nv.h"
#include "ymra_sim_internal.h"

using namespace ymra_sim;

namespace {

constexpr uint32_t kTaskStackBytes = 5120, kTaskPriority = 232;
constexpr uint32_t kCustomItem = 50107, kCustomWaitMs = 5000;
constexpr const char *kCustomCodes[] = {"CX1", "CX2", "CX4", "CX5", "CX6"};
constexpr char kNotWw[] = "not WW";
constexpr uint32_t kPollMs = 1000, kPolls = 10, kKickWaitMs = 8000, kRecheckMs = 200;
constexpr uint32_t kFailLimit = 3;
constexpr uint16_t kReservedOption = 4;
constexpr uint32_t kErrBusy = 47, kErrFailed = 94;

State &S() { return state(); }
void sleep_ms(uint32_t ms) { zelt_sleep_timetick_nondeferrable(hw::ms_to_ticks(ms)); }

struct CustomRead {
  zelt_signal_t sig;
  char code[4];
};
constexpr uint32_t kReadBit = 1u << 1;

void custom_callback(YMRA_NV_HANDLE *, uint32_t event, uint32_t, void *record, void *user) {
  auto *rd = static_cast<CustomRead *>(user);
  if (!record) {
    SIM_TRACE("custom_callback: resp_struct NULL");
    return;
  }
  if (event != YMRA_NV_EV_READ) return;
  const auto *ev = static_cast<const YMRA_NV_READ_EVENT *>(record);
  if (ev->success == 1 && ev->data) {
    const uint32_t n = ev->length < 3 ? ev->length : 3;
    std::memcpy(rd->code, ev->data, n);
    rd->code[n] = 0;
  }
  zelt_signal_set(&rd->sig, kReadBit);
}

// 1 when the item was read into the state's customisation code.
int get_mod_customization() {
  // Static: an answer that comes after the wait still finds its record.
  static CustomRead rd;
  static const bool made = (zelt_signal_init(&rd.sig), true);
  (void)made;
  YMRA_NV_HANDLE *nv = nullptr;
  if (ymra_nv_init(&nv, custom_callback, &rd) != 1 || !nv) {
    SIM_TRACE("get_mod_customization ymra_nv_init error");
    return 0;
  }
  zelt_signal_clear(&rd.sig, kReadBit);
  std::memset(rd.code, 0, sizeof rd.code);
  static uint8_t item[64];
  uint32_t size = ymra_nv_select(nv, kCustomItem);
  if (size == 0 || size > sizeof item) size = sizeof item;
  int ok = 0;
  uint32_t bits = 0;
  if (ymra_nv_read(nv, kCustomItem, size, item) == 1 &&
      zelt_signal_wait_timed(&rd.sig, kReadBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits,
                             hw::ms_to_ticks(kCustomWaitMs)) == ZELT_EOK) {
    std::memcpy(S().customisation, rd.code, sizeof rd.code);
    ok = 1;
  }
  ymra_nv_deinit(nv);
  return ok;
}

}  // namespace

extern "C" int is_WW_config(uint8_t *flag) {
  if (!flag) {
    SIM_TRACE("is_WW_config error: invalid arg");
    return -1;
  }
  if (get_mod_customization() != 1) {
    SIM_TRACE("is_WW_config getModCustomization error");
    return 0;
  }
  *flag = 0;
  for (const char *c : kCustomCodes)
    if (std::strncmp(S().customisation, c, 3) == 0) *flag = 1;
  return 1;
}

extern "C" int set_availability_vsim() {
  uint8_t listed = 0;
  if (is_WW_config(&listed) != 1) return 0;
  const bool present = file_exists(kDisableFile);
  if (!listed) {
    if (present) return 1;
    const int fd = ymra_fs_open(kDisableFile, YMRA_FS_O_WRONLY | YMRA_FS_O_CREAT, 0660);
    if (fd < 0) {
      SIM_TRACE("set_availability_vsim error create %s", kDisableFile);
      return 0;
    }
    const int32_t n = ymra_fs_write(fd, kNotWw, sizeof kNotWw - 1);
    ymra_fs_close(fd);
    if (n != static_cast<int32_t>(sizeof kNotWw - 1)) {
      SIM_TRACE("set_availability_vsim error writtenBytes");
      return 0;
    }
    return 1;
  }
  if (!present) return 1;
  char text[17] = {};
  const int32_t size = file_size(kDisableFile);
  if (size == 0) return 1;
  const int32_t want = size < 16 ? size : 16;
  const int32_t got = read_file(kDisableFile, text, static_cast<uint32_t>(want));
  if (got < 0) {
    SIM_TRACE("set_availability_vsim error incongruences fs_stat and fs_open");
    return 0;
  }
  if (got != want) {
    SIM_TRACE("set_availability_vsim error reading bytes");
    return 0;
  }
  if (!std::strstr(text, kNotWw)) return 1;
  if (!remove_file(kDisableFile)) {
    SIM_TRACE("set_availability_vsim error deleting VSIM_DISABLE_FILE");
    return 0;
  }
  SIM_TRACE("set_availability_vsim REBOOT deleted %s", kDisableFile);
  restart("virtual SIM available again");
  return 2;
}

namespace {

// The persisted selection into the state: the byte, or the write result
// when the file was made.
int vsim_read_enable_file() {
  uint8_t b = 0xFF;
  const int32_t n = read_file(kVsimFile, &b, 1);
  if (n < 0) {
    S().selection = YMRA_VSIM_SEL_DISABLED;
    return vsim_write_byte_file(kVsimFile, 0);
  }
  if (n == 1 && (b == 0 || b == 1)) {
    S().selection = b ? YMRA_VSIM_SEL_ENABLED : YMRA_VSIM_SEL_DISABLED;
    return b;
  }
  remove_file(kVsimFile);
  restart("bad selection file");
  return -1;
}

void vsim_fail_count_update(bool failed) {
  if (!failed) {
    if (file_exists(kFailCountFile)) {
      remove_file(kFailCountFile);
      if (remove_file(kCorruptedFile)) restart("SimOs started again");
    }
    return;
  }
  if (file_exists(kCorruptedFile)) return;
  uint8_t n = 0;
  if (read_file(kFailCountFile, &n, 1) != 1) vsim_write_byte_file(kFailCountFile, 1);
  else if (n < kFailLimit) vsim_write_byte_file(kFailCountFile, static_cast<uint8_t>(n + 1));
  else vsim_write_byte_file(kCorruptedFile, 1);
  restart("SimOs start failed");
}

}  // namespace

extern "C" bool vsim_boot() {
  State &s = S();
  if (set_availability_vsim() == 2) return false;
  if (file_exists(kDisableFile)) {
    s.simos_state = YMRA_VSIM_NOT_AVAILABLE;
    return false;
  }
  if (file_exists(kDormantFile)) {
    if (file_exists(kVsimFile) && !remove_file(kVsimFile)) SIM_TRACE("DORMANT case: Can't delete vsim file");
    s.simos_state = YMRA_VSIM_DORMANT;
    return false;
  }
  EFSDIR *d = ymra_fs_opendir(kSimosDir);
  s.simos_dir = d != nullptr;
  if (d) ymra_fs_closedir(d);
  s.perso_file = file_exists(kPersoFile);
  if (s.simos_dir != s.perso_file) {
    remove_file(kPersoFile);
    vsim_remove_dir(kSimosDir);
    s.simos_dir = s.perso_file = 0;
  }
  s.flags_known = true;
  if (vsim_read_enable_file() == 1 && !s.simos_dir) {
    vsim_write_byte_file(kVsimFile, 0);
    restart("selection without SimOs files");
    return false;
  }
  if (!s.kick.create()) return false;
  ymra_appmng_app *app = nullptr;
  // Option 4: no header checksums asked of the image; the loader still
  // authenticates its signature.
  const uint32_t rc = ymra_appMng_startReserved(kSimosImage, kReservedOption, &app);
  if (rc == 0) {
    vsim_fail_count_update(false);
    return true;
  }
  if (rc == YMRA_APPMNG_RESULT_NO_FILE || rc == YMRA_APPMNG_RESULT_ALREADY_LOADED ||
      rc == YMRA_APPMNG_RESULT_CODE_CRC || rc == YMRA_APPMNG_RESULT_HEADER_CRC) {
    s.simos_state = YMRA_VSIM_NO_IMAGE;
  } else {
    s.simos_state = YMRA_VSIM_START_FAILED;
  }
  s.kick.remove();
  if (s.simos_state == YMRA_VSIM_START_FAILED) vsim_fail_count_update(true);
  return false;
}

namespace {

void vsim_task_entry(uintptr_t) { vsim_boot(); }

}  // namespace

extern "C" {

int vsimStart(void) {
  State &s = S();
  // The previous run's task (a wake after a dormant boot) has ended by now.
  if (s.task) ymra_os_taskDelete(s.task);
  s.task = nullptr;
  YMRA_OS_TASK_HANDLE t = start_task("vsimTask", kTaskStackBytes, kTaskPriority, vsim_task_entry);
  if (!t) return 0;
  s.task = t;
  return 1;
}

int ymra_vsim_get_status(uint8_t *out) {
  if (!out) {
    SIM_TRACE("invalid arg");
    return -1;
  }
  const uint8_t sel = S().selection;
  *out = sel == YMRA_VSIM_SEL_ENABLED ? 1 : sel == YMRA_VSIM_SEL_DISABLED ? 0 : 0xFF;
  return 1;
}

uint8_t ymra_vsim_get_simos_state(void) { return S().simos_state; }
uint8_t ymra_vsim_get_perso_flag(void) { return S().perso_file; }

int ymra_vsim_enable(uint32_t enable, uint32_t persist) {
  State &s = S();
  YMRA_SIM_HANDLE h = s.handle.load();
  if (!enable) {
    if (s.selection == YMRA_VSIM_SEL_DISABLED) return 1;
    s.selection = YMRA_VSIM_SEL_DISABLED;
    if (persist == 1) vsim_write_byte_file(kVsimFile, 0);
  } else {
    // Incomplete personalisation is wiped; flags never read (a start-up
    // that ended early: unavailable, dormant) only refuse.
    if (!s.flags_known) return 0;
    if (!s.simos_dir || !s.perso_file) {
      vsim_remove_dir(kSimosDir);
      remove_file(kPersoFile);
      return 0;
    }
    if (!h) return 0;
    if (s.selection == YMRA_VSIM_SEL_ENABLED) return 1;
    s.selection = YMRA_VSIM_SEL_ENABLED;
    if (persist == 1) vsim_write_byte_file(kVsimFile, 1);
  }
  if (!h) {
    s.startup_sem.store(false);  // given: nobody waits on it in this image
    return 0;
  }
  ymra_sim_notify(h, s.selection, nullptr);
  return 1;
}

int ymra_vsim_wait_ready(void) {
  State &s = S();
  bool first = true;
  uint32_t idle_ms = 0;
  for (;;) {
    switch (s.simos_state.load()) {
      case YMRA_VSIM_STARTING: {
        if (first) {
          first = false;
          uint32_t polls = 0;
          while (!s.kick.exists() && s.simos_state == YMRA_VSIM_STARTING && polls < kPolls) {
            sleep_ms(kPollMs);
            polls++;
          }
          if (polls == kPolls && !s.kick.exists() && s.simos_state == YMRA_VSIM_STARTING)
            s.simos_state = YMRA_VSIM_NOT_READY;
          break;
        }
        if (!s.kick.exists()) {
          if (idle_ms >= kPolls * kPollMs) {
            s.simos_state = YMRA_VSIM_NOT_READY;
            break;
          }
          sleep_ms(kRecheckMs);
          idle_ms += kRecheckMs;
          break;
        }
        const int woke = s.kick.wait(kKickWaitMs);
        if (YMRA_OS_TMR_HANDLE t = s.init_timer.exchange(nullptr)) ymra_os_utils_tmr_delete(t);
        if (woke == 0) {
          if (s.simos_state != YMRA_VSIM_DORMANT) s.simos_state = YMRA_VSIM_NOT_READY;
          s.kick.remove();
          return 0;
        }
        break;
      }
      case YMRA_VSIM_READY: return 1;
      default: return 0;
    }
  }
}

int ymra_vsim_delete_dormant(void) {
  if (!file_exists(kDormantFile)) return 1;
  if (remove_file(kDormantFile)) return 1;
  SIM_TRACE("Can't delete vsim_dormant");
  return 0;
}

int ymra_vsim_check_dormant(void) {
  State &s = S();
  if (!file_exists(kDormantFile)) return 0;
  if (!remove_file(kDormantFile)) {
    SIM_TRACE("Can't delete vsim_dormant");
    return -1;
  }
  if (s.simos_state != YMRA_VSIM_DORMANT) {
    SIM_TRACE("YMRA_VSIM_STATUS_DORMANT FALSE");
    return -3;
  }
  s.simos_state = YMRA_VSIM_STARTING;
  if (_ymra_sim_vsimGainRam() < 0) {
    SIM_TRACE("ERROR _ymra_sim_vsimGainRam");
    return -2;
  }
  if (vsimStart() != 1) {
    s.simos_state = YMRA_VSIM_START_FAILED;
    SIM_TRACE("ERROR vsimStart");
    return -1;
  }
  return 1;
}

uint32_t ymra_vsim_at_service_request(uint32_t request, uint32_t field1, uint32_t field2) {
  State &s = S();
  switch (request) {
    case 1: {
      uint32_t enable = field1, persist = field2;
      if (enable) {
        ymra_vsim_delete_dormant();
        ymra_vsim_wait_ready();
      }
      if (s.woken) {
        s.woken = 0;
        enable = persist = 1;
        ymra_vsim_wait_ready();
      }
      uint8_t before = 0xFF;
      if (ymra_vsim_get_status(&before) != 1 || ymra_vsim_enable(enable, persist) != 1) return kErrFailed;
      if (!enable && before == 1) ymra_vsim_shadow_restore(0);
      return 0;
    }
    case 2:
      if (ymra_vsim_wait_ready() == 1) return field2 == 2 ? 0 : kErrBusy;
      return s.simos_state == YMRA_VSIM_DORMANT ? 0 : kErrBusy;
    case 17:
      if (ymra_vsim_check_dormant() > 0) {
        s.woken = 1;
        return 0;
      }
      return kErrBusy;
    default: return kErrBusy;
  }
}

}  // extern "C"
