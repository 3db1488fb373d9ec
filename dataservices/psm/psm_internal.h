// What the PSM daemon's parts share: the vote list (psm_vote.cpp), the
// client library's queues (psm_client.cpp), the daemon's core
// (psm_core.cpp) and its modem side (psm_bxp.cpp).
//
// The vote list, the daemon's state and its timers belong to the thread
// "psm_event_task": only it touches them, so they take no lock.
#pragma once

#include <stdint.h>

#include "dlist.h"
#include "psm.h"

namespace psm {

// ---- what the control socket reads (psm_core.cpp) --------------------------
enum InfoField { kInfoStatus, kInfoVotes, kInfoActiveSent, kInfoPsmTimeSent, kInfoT, kInfoHibernate, kInfoModemFlag,
                 kInfoFields };
void info_set(InfoField f, int32_t v);

// ---- votes (psm_vote.cpp) -------------------------------------------------
constexpr int32_t kAutoVote = -1;     // follows the modem
constexpr int32_t kDefaultVote = -2;  // the daemon's own

// The seconds clock the votes age by; tests set their own.
using Clock = uint32_t (*)();
void vote_clock_set(Clock c);
uint32_t vote_now();

int psm_vote_add(int32_t id);
int psm_vote_set(int32_t id, uint32_t active, uint32_t lower, uint32_t upper, uint32_t modem_required);
int psm_vote_clear(int32_t id);
int psm_vote_remove(int32_t id);
int psm_vote_set_auto(uint32_t t);
int psm_vote_set_default(uint32_t t, uint32_t modem_required);
int psm_vote_ack(int32_t id);
void psm_vote_mark_unresponsive();
int psm_vote_default_unresponsive(uint32_t oos_duration);
uint32_t psm_vote_count(bool all);
void psm_vote_reset_all();
int psm_vote_all_complete();
int psm_vote_max_active(uint32_t *out);
// pull: "PSM_PULL_DEFAULT_DURATION".
int psm_vote_psm_time(uint32_t pull, uint32_t *time, uint32_t *modem_required);
int psm_vote_broadcast(int32_t status, int32_t reason);
bool vote_has_time(int32_t id);  // the client's vote has its vote time set
bool vote_exists(int32_t id);
void vote_release_all();  // tests: an empty list (each boot starts with one)

// ---- queues (psm_client.cpp) ---------------------------------------------
// 0, or 2 when the daemon's request queue is full (or not made yet).
int32_t post_request(const psm_request &r);
// 0, or -1 when the callback queue is full or not made yet.
int post_callback(const psm_cb_msg &m);
bool queues_create();
// A new boot (the image may boot again in the same process): every
// part's state back to its start, before the tasks use it.
void client_reset();
void core_reset();
void bxp_reset();
bool request_take(psm_request *r);  // blocks
// Requests of application modules (0x1041A..), registered by the
// callback task.
void module_requests_register();

// ---- the daemon (psm_core.cpp) --------------------------------------------
void post_event(int32_t event, int32_t client, const void *payload, uint32_t len);
enum ModemState : uint8_t { kModemNotLoaded = 1, kModemUp = 3 };
struct Config {
  int32_t gpio_enabled = 0, gpio_pin = 10, bootup_delay = 13, inactivity = 0, hibernation = 0, pull = 1800,
          pon_suppress = 1;
};
const Config &config();
uint8_t modem_state();
void set_modem_state(uint8_t s);
void set_psm_status(uint8_t s);
void stop_inactivity_timer();
void stop_active_timer();
void set_psm_ready();
int check_if_enter_psm_ready();
void check_if_ready_for_shutdown(bool psm_valid, uint32_t psm_time, bool modem_only_valid, uint32_t modem_only);
void handle_auto_ready();
void gpio_setup();  // the host pin as an output, when "GPIO_ENABLED" is 1
void host_gpio(bool high);
void pon_suppress(bool set);
void psm_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The decimal value of key in a loaded key-value file; false when absent.
bool kv_int(dlist_t *kv, const char *key, int32_t *out);
// Reads keys[i] into values[i] from the key-value file at path (absent
// keys and a missing file keep the values); false when there is no file.
struct KvInt {
  const char *key;
  int32_t *value;
};
bool kv_ints(const char *path, const KvInt *keys, uint32_t n);

// ---- the modem side (psm_bxp.cpp) -----------------------------------------
int bxp_init();
int bxp_is_psm_supported();
int bxp_set_active_time(uint32_t a);
int bxp_set_ready(uint32_t p, uint8_t status);
void psm_bxp_detect_modem();
void bxp_handle_indication(const void *payload, uint32_t len);
int32_t bxp_relayed_status();
uint32_t bxp_oos_duration();
uint32_t bxp_randomization_window();
bool bxp_bootup_adjustment(int32_t *out);
void bxp_store_tau(int32_t tau);
void psm_bxp_write_backup();
void psm_bxp_read_backup();

}  // namespace psm
