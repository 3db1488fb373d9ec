// Inside the mobile access point: the settings file and its reader
// (tembo_cfg.cpp), the task's queue (tembo_main.cpp) and the service
// logic with the WWAN calls (tembo_ryx.cpp).
#pragma once

#include <stdint.h>

#include "tembo.h"

#define TEMBO_CFG_PATH "/datatx/tembo_config"
#define TEMBO_CFG_DIR "/datatx"
#define TEMBO_CFG_TEXT 128u      // a key or value: 127 characters and the terminator
#define TEMBO_CFG_MAX_FILE 4096u // a larger settings file is refused

extern "C" {

// ---- the key-value reader --------------------------------------------------
struct cfg_file;
// The entries of the file, in file order; null when it cannot be opened
// or is larger than TEMBO_CFG_MAX_FILE.
cfg_file *cfg_file_open(const char *path);
// type 0: the value as a decimal i32 into dest; type 1: the text, cut to
// dest_size - 1 characters. 1 when the key was found, else 0.
int cfg_file_get(cfg_file *list, const char *key, int type, void *dest, uint32_t dest_size);
void cfg_file_close(cfg_file *list);
// Calls fn with each entry until it returns nonzero.
typedef int (*cfg_file_fn)(const char *key, const char *value, void *arg);
void cfg_file_foreach(cfg_file *list, cfg_file_fn fn, void *arg);

// ---- the settings ------------------------------------------------------------
typedef struct tembo_cfg {
  int32_t profile;
  char tech[8];
  char gateway[TEMBO_CFG_TEXT], subnet[TEMBO_CFG_TEXT], dhcp_start[TEMBO_CFG_TEXT], dhcp_end[TEMBO_CFG_TEXT];
  int32_t dhcp_lease, autoconnect, roaming, dhcp_enable;
  // The four addresses in network order (as the text converted last).
  uint32_t gateway_addr, subnet_addr, dhcp_start_addr, dhcp_end_addr;
} tembo_cfg;

tembo_cfg *tembo_cfg_get(void);
// Back to the defaults (start-up and tests).
void tembo_cfg_reset(void);
// 0; -1 when the file is missing; -2 when it exists but is refused (too
// large, unreadable, or an address text over 32 characters that is no
// address).
int tembo_cfg_read(void);
int tembo_cfg_write_defaults(void);
// The current settings, written as a new file renamed over the old: 0 or -1.
int tembo_cfg_write(void);
// 0 when the LAN settings pass and the DHCP server took them, else 1.
int tembo_cfg_validate(void);
// The whole load at DTR rise: 0 or -1.
int tembo_cfg_load(void);
// Answers 1 when applied and stored, else 0.
int tembo_set_autoconnect(uint32_t value);
int tembo_set_roaming(uint32_t value);

// ---- the service (tembo_ryx.cpp) -------------------------------------------------
// Apply a setting to the live service: 0, or the error (9, 26).
int tembo_apply_autoconnect(uint32_t handle, uint32_t value);
int tembo_apply_roaming(uint32_t handle, uint32_t value);
void tembo_set_live_flags(uint8_t autoconnect, uint8_t roaming);
uint8_t tembo_roaming_exists(void);
// The data-call start the WWAN calls use (dss_start_data_call; tests put
// one in that fails at once). Null puts the real one back.
typedef int (*tembo_start_fn)(uint32_t hndl);
void tembo_set_start_fn(tembo_start_fn fn);

// ---- the queue (tembo_main.cpp) ------------------------------------------------
struct tembo_cmd {
  uint8_t id;
  uintptr_t arg;
  uint32_t arg2;
  uint32_t handle;
  int slot;
};
void tembo_cmd_put(uint8_t id, uintptr_t arg, uint32_t arg2, uint32_t handle, int slot);
void tembo_cmd_handle(const tembo_cmd &cmd);
// The service's state at start-up (init), and its timers (in the task).
void tembo_service_init(void);
void tembo_service_start(void);
}
