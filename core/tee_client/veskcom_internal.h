// The driver's state, shared by veskcom.cpp (start-up, requests, loading),
// veskcom_listener.cpp (listeners, blocked requests) and drv_obj.cpp.
//
// Ownership: client handles and memory objects belong to the driver-object
// table, which holds one reference of each; a request looks its handle up
// (a reference for the request) and releases it after. The last release
// closes a client handle (unloading its app or unregistering its listener
// first when that was not done) or deletes a memory object's region.
// Listener entries belong to the listener list and app entries to the app
// list; both are freed by the request that removes them. Records come
// from the default heap (zelt_calloc, constructed in place).
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

#include "memheap.h"
#include "scm.h"
#include "veskcom.h"
#include "zelt.h"
#include "zelt_mem.h"

namespace veskcom {

constexpr uint8_t kHandleApp = 1, kHandleListener = 2, kHandleNew = 4;
constexpr uint32_t kMaxListeners = 16, kMaxApps = 32;

struct ClientHandle {
  uint8_t type = kHandleNew;
  uint32_t id = 0;  // app id (type 1) or listener id (type 2)
  char app_name[VESKCOM_NAME_BYTES] = {};
  uint32_t app_arch = 0;
  uint32_t released = 0;
  uint32_t abort = 0;
  uint32_t app_blocked = 0;
  zelt_cond req_cond{};
  zelt_mutex_t req_lock{};
  std::atomic<int32_t> req_count{0};
  std::atomic<uint32_t> refs{0};
};

struct MemObj {
  zelt_mem_region_t region = nullptr;
  std::atomic<uint32_t> refs{0};
};

struct AppEntry {
  uint32_t app_id = 0;
  uint32_t refs = 0;
  char name[VESKCOM_NAME_BYTES] = {};
  uint32_t arch = 0;
  uint32_t blocked = 0;
  uint32_t blocked_on = 0;
};

struct ListenerEntry {
  uint32_t id = 0;
  int32_t mem_handle = -1;
  uint32_t length = 0;
  uint8_t *sb = nullptr;  // the shared buffer's address
  BroltObject sb_obj{};   // retained for the listener's lifetime
  zelt_cond req_cond{};
  zelt_mutex_t req_lock{};
  uint32_t request_flag = 0;
  uint32_t response_flag = 0;
  uint32_t in_use = 0;
  uint32_t gone = 0;  // being unregistered: a waiting call gives up
  zelt_cond in_use_cond{};
  zelt_mutex_t in_use_lock{};
};

// The response record of a request to the trusted OS.
struct Response {
  uint32_t result = 0;
  uint16_t type = 0;
  uint32_t data = 0;
};

// The lock around every call into the trusted OS from the normal world;
// waits that need the other callers to go on give it up entirely and
// take it back as deep as it was.
class AppAccess {
 public:
  void lock();
  void unlock();
  bool held_by_me() const;
  uint32_t release_all();       // -> the depth given up
  void reacquire(uint32_t depth);
  zelt_mutex_t m{};
  rtos_thread *owner = nullptr;
  uint32_t depth = 0;
};

struct Driver {
  ListenerEntry *listeners[kMaxListeners] = {};  // the listener list
  zelt_mutex_t listener_lock{};
  AppEntry *apps[kMaxApps] = {};  // the registry of loaded apps
  zelt_mutex_t app_lock{};
  zelt_cond resp_cond{};
  zelt_mutex_t resp_lock{};
  uint32_t resp_flag = 0;
  uint32_t version_word = 0;
  uint32_t tz_version = VESKCOM_VERSION_UNKNOWN;
  uint32_t whitelist = 0;
  uint32_t farrow_loaded = 0;
  zelt_mem_region_t farrow_region = nullptr;
  uint32_t reentrancy = 0;
  std::atomic<int32_t> blocked_apps{0};
  zelt_cond app_block_cond{};
  zelt_mutex_t app_block_lock{};
  uint32_t object_listeners = 0;
  uint32_t state = 0;
  bool made = false;  // locks and conditions exist
};

Driver &drv();
AppAccess &app_access();

// A record of the default heap, constructed in place, and its end.
template <typename T>
T *make() {
  void *p = zelt_calloc(1, sizeof(T));
  return p ? new (p) T() : nullptr;
}
template <typename T>
void unmake(T *p) {
  if (!p) return;
  p->~T();
  zelt_free(p);
}

// veskcom.cpp
int scm_request(uint32_t svc, uint32_t cmd, const uint32_t *req, uint32_t req_words, Response *resp);
int scm_request_once(uint32_t svc, uint32_t cmd, const uint32_t *req, uint32_t req_words, Response *resp);
void wait_no_app_blocked(uint32_t fn_id);
int veskcom_cache_flush(const void *addr, uint32_t size);
int copy_from_caller(void *kdst, size_t kdst_size, const void *src, size_t src_size);
int copy_to_caller(void *dst, size_t dst_size, const void *ksrc, size_t ksrc_size);
// The region's attributes behind a memory handle; *obj retained (release it).
int recover_mem_attr(int32_t mem_handle, BroltObject *obj, zelt_mem_region_attr_t *attr);
bool is_client(BroltObject o);
bool is_mem(BroltObject o);
ClientHandle *client_of(BroltObject o);
void obj_release(BroltObject o);

// drv_obj.cpp
uint32_t drv_obj_in_use();
// Forgets the table of an earlier boot (its records were that boot's).
void drv_obj_reset();

// veskcom_listener.cpp
int register_listener(ClientHandle *h, void *arg);
int unregister_listener(ClientHandle *h);
int receive_req(ClientHandle *h, void *arg);
int veskcom_reentrancy_send_resp(ClientHandle *h, void *arg);
// Serves the listener exchanges of a pending call while its result is 1
// (the app access lock held throughout).
int veskcom_process_incomplete_cmd(ClientHandle *h, Response *resp);
ListenerEntry *find_listener(uint32_t id);

}  // namespace veskcom
