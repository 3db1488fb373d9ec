// Start-up of the error service ("err_init", group 1): from here on a fatal
// error runs the whole path (time stamps, failure reason, callbacks) rather
// than biting at once. Runs once in the start-up thread, before any service
// registers a crash callback; a second call only refreshes the same fields.
#include <cstring>

#include "crash_dump.h"
#include "err.h"
#include "err_action.h"
#include "err_internal.h"
#include "hw/hw.h"
#include "memheap.h"
#include "msg.h"
#include "sys_power_dal.h"
#include "timetick.h"


namespace {

constexpr uint32_t kAuxBytes = 80;
constexpr uint16_t kTimerAttachLine = 265;

// The image's identification strings as the dump shows them.
constexpr const char *kImageVersion[3] = {
    "IMAGE_VERSION_STRING=APPS.1.0-appsimage",
    "IMAGE_VARIANT_STRING=appsimage-host",
    "OEM_IMAGE_VERSION_STRING=appsimage",
};

char *fixed_sfr_buffer() {
  static char host_sfr[ERR_SFR_BUFFER_SIZE];
  static_assert(ERR_SFR_BUFFER_SIZE == BOOT_SFR_BYTES, "the boot loader reads the whole buffer");
  if (auto *p = static_cast<char *>(hw_phys_ptr(BOOT_SFR_PA, BOOT_SFR_BYTES))) return p;
  return host_sfr;
}

// The three identification strings into the crash record.
void err_image_version_init() {
  for (uint32_t i = 0; i < 3; i++)
    err_internal::put_text(ERR_CR_IMAGE_VERSION + i * ERR_CR_IMAGE_VERSION_SIZE, ERR_CR_IMAGE_VERSION_SIZE,
                           kImageVersion[i]);
}

}  // namespace

extern "C" void err_kernel_handler_install(void) { zelt_fatal_handler_set(err_fatal); }

extern "C" void err_init(void) {
  using namespace err_internal;
  err_kernel_handler_install();
  err_state &s = state();
  // Without the system power driver the service stays uninitialised: a
  // later fatal error bites at once, without callbacks.
  DalDeviceHandle *power = nullptr;
  s.attach_result = (uint32_t)DAL_DeviceAttach(nullptr, DALDEVICEID_SYS_POWER, &power);
  s.device_handle = reinterpret_cast<uintptr_t>(power);
  if (s.attach_result != 0 || power == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "err_init: no system power driver (%d)", (int)s.attach_result);
    return;
  }
  s.timer_handle = Timetick_Attach("SystemTimer");
  if (!s.timer_handle) ERR_FATAL_AT("err", kTimerAttachLine, 0, 0, 0);

  // The system monitor's failure-reason buffer in shared memory, once the
  // system monitor lends one; until then the text goes to its fixed place
  // beside the crash record, where the boot loader reads it.
  const err_sys_m_hooks *sm = sys_m_hooks();
  char *sfr = sm && sm->sfr_buffer ? sm->sfr_buffer() : nullptr;
  s.sfr_buffer = sfr ? sfr : fixed_sfr_buffer();
  std::memset(s.sfr_buffer, 0, ERR_SFR_BUFFER_SIZE);
  std::strncpy(s.sfr_buffer, ERR_SFR_INIT_TEXT, ERR_SFR_SIZE - 1);

  err_log_init();
  err_action_init();

  if (!s.aux_buffer) s.aux_buffer = static_cast<uint8_t *>(zelt_malloc(kAuxBytes));
  if (s.aux_buffer) std::memset(s.aux_buffer, 0, kAuxBytes);

  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "err_init: crash record at 0x%08x",
              (unsigned)err_crash_record_pa());
  write_header();
  err_image_version_init();
  s.initialised = 1;
}
