// What the SIM API (ymra_sim.cpp), the router module (ymra_sim_dispatch.cpp),
// the start-up (vsim_boot.cpp), the personalisation (vsim_perso.cpp), the
// AT commands (atvsim.cpp) and the remote switch (sim_remote.cpp) share:
// the state record, the handle, the gates and the file helpers.
//
// Ownership: the handle is allocated by ymra_sim_init and lives until the
// system restarts (a second init replaces the one in the record; the old
// one is kept, as its client may still deliver). The cached APDU record
// belongs to the handle. The personalisation answer's bytes are copied
// into the record by the answer and freed by the next personalisation.
//
// The gates stand for the semaphores "simKick" and "simPerso": a gate
// exists or not, and deleting it sets its signal so a waiter wakes; it is
// never freed, so a late give or delete cannot touch freed memory.
#pragma once

#include <atomic>
#include <cstdint>

#include "memheap.h"
#include "ymra_bxp.h"
#include "ymra_os.h"
#include "ymra_sim.h"
#include "zelt.h"

namespace ymra_sim {

class Gate {
 public:
  Gate() { zelt_signal_init(&sig_); }
  // Made empty; false when it already exists.
  bool create();
  // Gone; a waiter wakes (as with a deleted semaphore).
  void remove();
  bool exists() const { return exists_.load(); }
  // A give; ignored while the gate does not exist.
  void give();
  // 1 given, 0 the time ran out (0 ms: for ever), -1 the gate went away or
  // did not exist.
  int wait(uint32_t ms);

 private:
  static constexpr uint32_t kGiven = 1u << 0, kRemoved = 1u << 1;
  std::atomic<bool> exists_{false};
  zelt_signal_t sig_;
};

struct State {
  int8_t perso_result = 0;
  uint8_t selection = 0;  // YMRA_VSIM_SEL_*, 0 not yet read
  std::atomic<uint8_t> perso_timed_out{0};
  uint8_t simos_dir = 0, perso_file = 0;
  bool flags_known = false;  // the two flags above were read at this boot
  std::atomic<uint8_t> simos_state{0};
  uint16_t perso_len = 0;
  Gate perso;                  // "simPerso"
  Gate kick;                   // "simKick"
  std::atomic<bool> startup_sem{true};  // the SIM API's start-up semaphore
  std::atomic<uint32_t> last_apdu_id{0};
  std::atomic<YMRA_SIM_HANDLE> handle{nullptr};
  std::atomic<YMRA_OS_TMR_HANDLE> init_timer{nullptr};
  uint32_t apdu_base = 0;
  YMRA_OS_TASK_HANDLE task = nullptr;  // "vsimTask"
  char customisation[4] = {};
  uint8_t *perso_resp = nullptr;       // a copy, see above
  YMRA_SIM_PERSO perso_payload{};
  uint8_t woken = 0;  // a wake (request 17) since the last select
};

State &state();

// Files of the virtual SIM.
constexpr char kVsimFile[] = "/firmware/vsim";
constexpr char kDisableFile[] = "/firmware/vsim_disable";
constexpr char kDormantFile[] = "/firmware/vsim_dormant";
constexpr char kPersoFile[] = "/firmware/vsim_perso";
constexpr char kPersoErrFile[] = "/firmware/vsim_perso_err";
constexpr char kFailCountFile[] = "/firmware/vsim_fail_cnt";
constexpr char kCorruptedFile[] = "/firmware/vsim_corrupted";
constexpr char kVersionFile[] = "/firmware/vsim_version";
constexpr char kSimosImage[] = "/firmware/simos.bin";
constexpr char kShadowFile[] = "/firmware/shadowing";
constexpr char kSimosDir[] = "SimOs";

bool file_exists(const char *path);
// -1 when missing, else the size.
int32_t file_size(const char *path);
// Bytes read (at most size), -1 when the file does not open.
int32_t read_file(const char *path, void *buf, uint32_t size);
// true when the whole buffer was written (create, truncate).
bool write_file(const char *path, const void *buf, uint32_t size);
bool remove_file(const char *path);
// Writes the one byte; the byte, or -2 when the file does not open.
int vsim_write_byte_file(const char *path, uint8_t value);
// 1 removed, -1 does not open or an empty path.
int vsim_remove_dir(const char *path);
// A task of the OS layer started at once: its handle, or null.
YMRA_OS_TASK_HANDLE start_task(const char *name, uint32_t stack_bytes, uint32_t priority, YMRA_OS_TASK_ENTRY entry);
// Runs use(pdp) on a PDP handle opened for it; false when the handle does
// not open (traced) or use fails.
bool with_pdp(bool (*use)(void *pdp, void *arg), void *arg);
// Restarts the module (does not return in the image).
void restart(const char *why);

void trace(const char *func, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
#define SIM_TRACE(...) ::ymra_sim::trace(__func__, __LINE__, __VA_ARGS__)

}  // namespace ymra_sim

struct YMRA_SIM_HANDLE_S {
  ymra_bxp_client_t client;
  YMRA_SIM_CB callback;
  void *user;
  uint8_t pending;  // asynchronous requests sent and not yet answered
  YMRA_SIM_APDU *apdu;
};

extern "C" {
// The remote-SIM client's callbacks (ymra_sim.cpp).
void ymra_sim_async_resp(bxp_client_handle client, uint32_t msg_id, void *resp, uint32_t resp_len, void *data,
                         bxp_client_error err);
void ymra_sim_ind_cb(bxp_client_handle client, uint32_t msg_id, const void *ind, uint32_t ind_len, void *data);
void ymra_sim_init_timer_cb(uintptr_t arg);
// Frees RAM of the application pool for the SimOs application (vsim_perso.cpp).
int _ymra_sim_vsimGainRam(void);
/* The application manager's task at priority and preemption threshold p:
 * 0, or 1 when it cannot be changed (the priority then goes back to its
 * own, 190). restorePriority puts both back: 0, or 1. */
int changePriority(uint32_t priority);
int restorePriority(void);
}
