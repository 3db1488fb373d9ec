// Private state of the application manager shared by its files.
#ifndef APPMNG_INTERNAL_H
#define APPMNG_INTERNAL_H

#include <stdint.h>

#include "ymra_appmng.h"
#include "zelt_txm.h"

namespace appmng {

struct Settings {
  uint8_t run_mode;
  uint8_t delay;
  bool run_key_read;
  uint8_t any_run;
};

extern Settings g_settings;
extern ymra_appmng_entry g_entries[YMRA_APPMNG_MAX_APPS];
extern uint32_t g_entry_count;
extern ymra_appmng_app g_apps[YMRA_APPMNG_MAX_APPS];

// Manager lock (re-entrant for its owner): 0, -1 no mutex, -2/-3 failures.
int lock();
int unlock();
struct LockGuard {
  LockGuard() : ok(lock() == 0) {}
  ~LockGuard() {
    if (ok) unlock();
  }
  LockGuard(const LockGuard &) = delete;
  LockGuard &operator=(const LockGuard &) = delete;
  bool ok;
};

void set_state(ymra_appmng_app *a, uint32_t s);
// Loads the image at path into a new instance of a under module_name; 0,
// or the loader's code (the instance is freed again). A signed image must
// authenticate; an unsigned one runs only where unsigned images are allowed.
constexpr int kLoadNoMemory = -3;
// source: where the module file layer reads the image (ZELT_MODULE_SOURCE_*;
// for the second source path names the partition).
int load_image(ymra_appmng_app *a, const char *module_name, const char *path,
               uint32_t source = ZELT_MODULE_SOURCE_FS);
void free_instance(ymra_appmng_app *a);
// True for a record of the reserved-application list.
bool reserved_contains(const ymra_appmng_app *a);

bool read_config();
bool config_exists();
void reset_config();
void remove_entry(ymra_appmng_entry *e);

}  // namespace appmng

#endif
