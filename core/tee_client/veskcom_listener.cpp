// Listeners and blocked requests (veskcom.h): the listener library the
// listener services call, the driver's listener requests, and the loops
// that serve a pending call's listener exchanges until the trusted OS
// gives a final result.
//
// A listener entry goes through: idle, request posted (request flag, in
// use; the service wakes), request taken, response posted (response flag;
// the waiting call wakes), response sent to the trusted OS (in use cleared;
// sessions blocked on the listener wake), idle. Unregistration from any
// state aborts the listener's client: a waiting receive returns -812, a
// waiting call sends status -1.
//
// Waits test their predicate under the matching lock and wait again after
// a wake-up that did not set it: the response condition is shared by every
// listener, so a response to one must not end the wait of another.
#include <cstring>

#include "crypto_clk_vote.h"
#include "msg.h"
#include "secure/secure_tee.h"
#include "veskcom_internal.h"

#define VESK_MSG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, __VA_ARGS__)
#define VESK_ERR(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, __VA_ARGS__)

namespace veskcom {
namespace {

constexpr uint32_t kListenerVoted = 0x2000, kListenerVotedOld = 0x3000, kListenerGp = 0x7000;
constexpr uint32_t kGpLegacyLength = 0x80000;
constexpr uint32_t kPage = 4096;
constexpr uint32_t kMaxSharedBuffer = 0xFFFFF000u;
constexpr int32_t kStatusGiveUp = -1;

bool voted(uint32_t id, bool reentrant) { return id == kListenerVoted || (!reentrant && id == kListenerVotedOld); }

int send_response(uint32_t id, int32_t status, Response *r) {
  const uint32_t req[] = {SECURE_TEE_CMD_LISTENER_RESPONSE, id, (uint32_t)status};
  return scm_request(SECURE_TEE_SVC_APPS, SECURE_TEE_CMD_APPS, req, 3, r);
}

// Releases the trusted OS from a request for a listener that is missing or
// not set up: status -1, so the session goes on (and fails the request).
void send_listener_abort(uint32_t id, Response *r) {
  VESK_MSG("listener_id:%x, lstnr: %x\n", (unsigned)id, 0u);
  const bool vote = id == kListenerVoted;
  if (vote) crypto_clk_vote(CRYPTO_CLK_LEVEL_DEFAULT, 1);
  Response x;
  if (send_response(id, kStatusGiveUp, &x) == 0 && x.result != 0 && x.result != SECURE_TEE_RESULT_INCOMPLETE)
    VESK_ERR("fail:resp res= %d,app_id = %d,lstr = %d\n", (int)x.result, 0, (int)id);
  if (vote) crypto_clk_vote(CRYPTO_CLK_LEVEL_DEFAULT, 0);
  if (r) *r = x;
}

// Posts a request to the listener's service: the entry, or null.
ListenerEntry *post_request(uint32_t id) {
  Driver &d = drv();
  zelt_pimutex_lock(&d.listener_lock);
  ListenerEntry *l = nullptr;
  for (ListenerEntry *x : d.listeners)
    if (x && x->id == id) l = x;
  if (l) {
    l->in_use = 1;
    zelt_pimutex_lock(&l->req_lock);
    l->request_flag = 1;
    zelt_cond_signal(&l->req_cond);
    zelt_pimutex_unlock(&l->req_lock);
  }
  zelt_pimutex_unlock(&d.listener_lock);
  return l;
}

// Waits for the listener's response or the client's abort: status 0, or -1
// when the client gave up. The app access lock is given up meanwhile when
// release_access (the reentrant form).
int32_t wait_response(ListenerEntry *l, ClientHandle *h, bool release_access) {
  Driver &d = drv();
  VESK_MSG("waking up rcv_req_cw and waiting for send_resp_cw\n");
  const uint32_t depth = release_access ? app_access().release_all() : 0;
  zelt_pimutex_lock(&d.resp_lock);
  while (!l->response_flag && !h->abort && !l->gone) zelt_cond_wait(&d.resp_cond, &d.resp_lock);
  const int32_t status = h->abort || !l->response_flag ? kStatusGiveUp : 0;
  d.resp_flag = 0;
  l->response_flag = 0;
  zelt_pimutex_unlock(&d.resp_lock);
  app_access().reacquire(depth);
  if (status) VESK_MSG("Abort clnt %d waiting on lstnr svc %d, ret %d", (int)h->id, (int)l->id, (int)status);
  return status;
}

// The response went to the trusted OS: sessions blocked on the listener,
// and an unregistration waiting for it, go on.
void listener_idle(ListenerEntry *l) {
  zelt_pimutex_lock(&l->in_use_lock);
  l->in_use = 0;
  zelt_cond_broadcast(&l->in_use_cond);
  zelt_pimutex_unlock(&l->in_use_lock);
}

void free_entry(ListenerEntry *l) {
  zelt_cond_destroy(&l->req_cond);
  zelt_pimutex_destroy(&l->req_lock);
  zelt_cond_destroy(&l->in_use_cond);
  zelt_pimutex_destroy(&l->in_use_lock);
  obj_release(l->sb_obj);
  unmake(l);
}

// The exchange loop of the reentrant form (object invocation).
int veskcom_reentrancy_process_incomplete_cmd(ClientHandle *h, Response *r);

// A session blocked on a busy listener waits for it and goes on.
int continue_blocked(Response *r) {
  Driver &d = drv();
  if (!d.object_listeners) {
    VESK_ERR("__veskcom_process_blocked_on_listener_legacy not supported");
    return VESKCOM_E_INVALID;
  }
  const uint16_t session = r->type;
  const uint32_t id = r->data;
  ListenerEntry *l = find_listener(id);
  if (!l) {
    VESK_ERR("Invalid listener ID\n");
    return VESKCOM_E_NO_LISTENER;
  }
  VESK_MSG("lsntr %d in_use = %d\n", (int)id, (int)l->in_use);
  d.blocked_apps++;
  const uint32_t depth = app_access().release_all();
  zelt_pimutex_lock(&l->in_use_lock);
  while (l->in_use) zelt_cond_wait(&l->in_use_cond, &l->in_use_lock);
  zelt_pimutex_unlock(&l->in_use_lock);
  app_access().reacquire(depth);
  d.blocked_apps--;
  VESK_MSG("Lsntr %d is available, unblock session(%d) in TZ\n", (int)id, (int)session);
  const uint32_t req[] = {SECURE_TEE_CMD_CONTINUE, session};
  Response x;
  const int rc = scm_request(SECURE_TEE_SVC_APPS, SECURE_TEE_CMD_APPS, req, 2, &x);
  if (rc != 0) {
    VESK_ERR("scm_call for continue blocked req for session %d failed, ret %d\n", (int)session, rc);
    return rc;
  }
  // The session now waits on the listener (or was blocked again).
  *r = x;
  return 0;
}

int veskcom_reentrancy_process_incomplete_cmd(ClientHandle *h, Response *r) {
  Driver &d = drv();
  int rc = 0;
  while (rc == 0 && r->result == SECURE_TEE_RESULT_INCOMPLETE) {
    const uint32_t id = r->data;
    ListenerEntry *l = post_request(id);
    if (!l || !l->sb) {
      VESK_ERR(l ? "Client handle is not initialized\n" : "Listener Svc %d does not exist\n", (int)id);
      // The trusted OS is released all the same (status -1), so its
      // session does not stay parked on a listener nobody serves.
      send_listener_abort(id, nullptr);
      if (l) listener_idle(l);
      return VESKCOM_E_INVALID;
    }
    const int32_t status = wait_response(l, h, true);
    if (status) rc = VESKCOM_E_ABORTED;
    if (const int c = veskcom_cache_flush(l->sb, l->length); c != 0) {
      VESK_ERR("cache operation failed %d\n", c);
      return c;
    }
    const bool vote = voted(id, true);
    if (vote && crypto_clk_vote(CRYPTO_CLK_LEVEL_DEFAULT, 1) != 0) return VESKCOM_E_LOAD;
    Response x;
    const int call = send_response(id, status, &x);
    listener_idle(l);
    if (vote) crypto_clk_vote(CRYPTO_CLK_LEVEL_DEFAULT, 0);
    if (call != 0) {
      VESK_ERR("scm_call() failed with err: %d (app_id = %d)\n", call, 0);
      return call;
    }
    *r = x;
    if (r->result == SECURE_TEE_RESULT_BLOCKED) {
      VESK_MSG("send lsr %d rsp, but app %d block on lsr %d\n", (int)id, 0, (int)r->data);
      if (r->data == id) {
        VESK_ERR("lstnr %d should not be blocked!\n", (int)id);
        return VESKCOM_E_INVALID;
      }
      if (const int b = continue_blocked(r); b != 0) {
        VESK_ERR("failed to process App(%d) %s blocked on listener %d\n", 0, "", (int)r->data);
        return b;
      }
    } else if (r->result != 0 && r->result != SECURE_TEE_RESULT_INCOMPLETE) {
      VESK_ERR("fail:resp res= %d,app_id = %d,lstr = %d\n", (int)r->result, 0, (int)id);
      return VESKCOM_E_INVALID;
    }
  }
  (void)d;
  return rc;
}

int veskcom_reentrancy_process_result(Response *r, AppEntry *marker, ClientHandle *h) {
  Driver &d = drv();
  if (r->result == 0) return 0;
  if (r->result == SECURE_TEE_RESULT_BLOCKED) {
    VESK_MSG("App(%d) %s is blocked on listener %d\n", 0, "", (int)r->data);
    if (const int b = continue_blocked(r); b != 0) {
      VESK_ERR("failed to process App(%d) %s is blocked on listener %d\n", 0, "", (int)r->data);
      return b;
    }
    if (r->result == 0) return 0;
  }
  if (r->result != SECURE_TEE_RESULT_INCOMPLETE) {
    VESK_ERR("Response result %d not supported\n", (int)r->result);
    return VESKCOM_E_INVALID;
  }
  d.blocked_apps++;
  marker->blocked = 1;
  const int rc = veskcom_reentrancy_process_incomplete_cmd(h, r);
  marker->blocked = 0;
  d.blocked_apps--;
  zelt_pimutex_lock(&d.app_block_lock);
  zelt_cond_signal(&d.app_block_cond);
  zelt_pimutex_unlock(&d.app_block_lock);
  if (rc != 0) VESK_ERR("process_incomplete_cmd failed err: %d\n", rc);
  return rc;
}

}  // namespace

ListenerEntry *find_listener(uint32_t id) {
  Driver &d = drv();
  zelt_pimutex_lock(&d.listener_lock);
  ListenerEntry *l = nullptr;
  for (ListenerEntry *x : d.listeners)
    if (x && x->id == id) l = x;
  zelt_pimutex_unlock(&d.listener_lock);
  return l;
}

int register_listener(ClientHandle *h, void *arg) {
  Driver &d = drv();
  veskcom_register_req reg{};
  if (const int rc = copy_from_caller(&reg, sizeof reg, arg, sizeof reg); rc != 0) {
    VESK_ERR("copy_from_caller failed\n");
    return rc;
  }
  h->id = 0;
  if (find_listener(reg.listener_id)) {
    VESK_ERR("Service id: %u is already registered\n", (unsigned)reg.listener_id);
    VESK_ERR("Service is not unique and is already registered\n");
    h->released = 1;
    return VESKCOM_E_LISTENER_TAKEN;
  }
  ListenerEntry *l = make<ListenerEntry>();
  if (!l) return VESKCOM_E_ALLOC;
  l->id = reg.listener_id;
  l->mem_handle = reg.mem_handle;
  l->length = reg.length;
  zelt_mem_region_attr_t attr;
  if (const int rc = recover_mem_attr(reg.mem_handle, &l->sb_obj, &attr); rc != 0) {
    VESK_ERR("veskcom_register_listener:: recover_mem_attr failed");
    unmake(l);
    return rc;
  }
  l->sb = reinterpret_cast<uint8_t *>(attr.virtaddr);
  int rc = 0;
  if (!l->sb || reg.length > attr.size) {
    VESK_ERR("sb_virt NULL\n");
    rc = VESKCOM_E_ALLOC;
  } else {
    const uint32_t req[] = {SECURE_TEE_CMD_REGISTER_LISTENER, l->id, zelt_lookup_physaddr(attr.virtaddr), l->length};
    Response r;
    if (const int call = scm_request(SECURE_TEE_SVC_APPS, SECURE_TEE_CMD_APPS, req, 4, &r); call != 0) {
      VESK_ERR("veskcom_scm_call failed with err: %d\n", call);
      rc = VESKCOM_E_INVALID;
    } else if (r.result != 0) {
      VESK_ERR("Error SB registration req: resp.result = %d\n", (int)r.result);
      rc = VESKCOM_E_LISTENER_TZ;
    }
  }
  if (rc != 0) {
    VESK_ERR("veskcom_set_sb_memoryfailed\n");
    obj_release(l->sb_obj);
    unmake(l);
    return VESKCOM_E_ALLOC;
  }
  h->id = l->id;
  zelt_sem_init(&l->req_cond);
  zelt_pimutex_init(&l->req_lock);
  zelt_sem_init(&l->in_use_cond);
  zelt_pimutex_init(&l->in_use_lock);
  zelt_pimutex_lock(&d.listener_lock);
  bool added = false;
  for (ListenerEntry *&slot : d.listeners)
    if (!slot) {
      slot = l;
      added = true;
      break;
    }
  zelt_pimutex_unlock(&d.listener_lock);
  if (!added) {
    const uint32_t req[] = {SECURE_TEE_CMD_DEREGISTER_LISTENER, l->id};
    Response r;
    scm_request(SECURE_TEE_SVC_APPS, SECURE_TEE_CMD_APPS, req, 2, &r);
    h->id = 0;
    free_entry(l);
    return VESKCOM_E_ALLOC;
  }
  return 0;
}

// The listener's users are let go before the trusted OS hears of it: the
// deregistration waits until no call is blocked on a listener, and a call
// waiting for this listener's response would otherwise wait for ever once
// its service has ended.
int unregister_listener(ClientHandle *h) {
  Driver &d = drv();
  ListenerEntry *l = find_listener(h->id);
  h->abort = 1;
  if (l) {
    // No new request reaches it (a call for it is answered -1); a receive
    // waiting for a request returns -812; a call waiting for its response
    // gives up and answers the trusted OS -1.
    zelt_pimutex_lock(&d.listener_lock);
    for (ListenerEntry *&slot : d.listeners)
      if (slot == l) slot = nullptr;
    zelt_pimutex_unlock(&d.listener_lock);
    zelt_pimutex_lock(&l->req_lock);
    zelt_cond_broadcast(&l->req_cond);
    zelt_pimutex_unlock(&l->req_lock);
    zelt_pimutex_lock(&d.resp_lock);
    l->gone = 1;
    zelt_cond_broadcast(&d.resp_cond);
    zelt_pimutex_unlock(&d.resp_lock);
  }
  // Both end before the entry goes; they may need the app access lock.
  const uint32_t depth = app_access().release_all();
  zelt_pimutex_lock(&h->req_lock);
  while (h->req_count > 1) zelt_cond_wait(&h->req_cond, &h->req_lock);
  zelt_pimutex_unlock(&h->req_lock);
  if (l) {
    zelt_pimutex_lock(&l->in_use_lock);
    while (l->in_use) zelt_cond_wait(&l->in_use_cond, &l->in_use_lock);
    zelt_pimutex_unlock(&l->in_use_lock);
  }
  app_access().reacquire(depth);
  const uint32_t req[] = {SECURE_TEE_CMD_DEREGISTER_LISTENER, h->id};
  Response r;
  int rc = scm_request(SECURE_TEE_SVC_APPS, SECURE_TEE_CMD_APPS, req, 2, &r);
  if (rc != 0) {
    VESK_ERR("scm_call() failed with err: %d (lstnr id=%d)\n", rc, (int)h->id);
  } else if (r.result != 0) {
    VESK_ERR("Failed resp.result=%d,(lstnr id=%d)\n", (int)r.result, (int)h->id);
    rc = VESKCOM_E_LISTENER_TZ;
  }
  // The deregistration waited for every blocked call: nobody holds the
  // entry any more.
  if (l) free_entry(l);
  h->released = 1;
  return rc;
}

int receive_req(ClientHandle *h, void *arg) {
  veskcom_transfer_req t{};
  if (const int rc = copy_from_caller(&t, sizeof t, arg, sizeof t); rc != 0) {
    VESK_ERR("[veskcom_receive_req] copy_from_caller failed");
    return rc;
  }
  if (!t.buf || !t.length) {
    VESK_ERR("[veskcom_receive_req] uaddr or len is invalid");
    return VESKCOM_E_INVALID;
  }
  ListenerEntry *l = find_listener(h->id);
  if (!l) {
    VESK_ERR("Invalid listener ID\n");
    return VESKCOM_E_NO_LISTENER;
  }
  zelt_pimutex_lock(&l->req_lock);
  while (!l->request_flag && !h->abort) zelt_cond_wait(&l->req_cond, &l->req_lock);
  if (h->abort) {
    zelt_pimutex_unlock(&l->req_lock);
    VESK_MSG("Aborting Listener Service = %d\n", (int)h->id);
    return VESKCOM_E_ABORTED;
  }
  l->request_flag = 0;
  zelt_pimutex_unlock(&l->req_lock);
  BroltObject obj{};
  zelt_mem_region_attr_t attr;
  if (const int rc = recover_mem_attr(t.mem_handle, &obj, &attr); rc != 0) {
    VESK_ERR("[veskcom_receive_req] recover_mem_attr failed (%d)\n", rc);
    return rc;
  }
  int rc = 0;
  if (t.length > attr.size) {
    VESK_ERR("[veskcom_receive_req] Overflow\n");
    rc = VESKCOM_E_ALLOC;
  } else if ((rc = copy_to_caller(t.buf, t.length, reinterpret_cast<void *>(attr.virtaddr), t.length)) != 0) {
    VESK_ERR("[veskcom_receive_req] copy_to_caller failed (%d)\n", rc);
  }
  obj_release(obj);
  return rc;
}

int veskcom_reentrancy_send_resp(ClientHandle *h, void *arg) {
  Driver &d = drv();
  VESK_MSG("lstnr %d send resp, wakeup\n", (int)h->id);
  veskcom_transfer_req t{};
  if (const int rc = copy_from_caller(&t, sizeof t, arg, sizeof t); rc != 0) {
    VESK_ERR("[veskcom_reentrancy_send_resp] copy_from_caller failed");
    return rc;
  }
  if (!t.buf || !t.length) {
    VESK_ERR("[veskcom_reentrancy_send_resp] uaddr or len is invalid");
    return VESKCOM_E_INVALID;
  }
  ListenerEntry *l = find_listener(h->id);
  if (!l) return VESKCOM_E_INVALID;
  BroltObject obj{};
  zelt_mem_region_attr_t attr;
  if (const int rc = recover_mem_attr(t.mem_handle, &obj, &attr); rc != 0) {
    VESK_ERR("[veskcom_reentrancy_send_resp] recover_mem_attr failed (%d)\n", rc);
    return rc;
  }
  int rc = 0;
  if (t.length > attr.size) {
    VESK_ERR("[veskcom_reentrancy_send_resp] Overflow\n");
    rc = VESKCOM_E_ALLOC;
  } else if (copy_from_caller(reinterpret_cast<void *>(attr.virtaddr), t.length, t.buf, t.length) != 0) {
    VESK_ERR("[veskcom_reentrancy_send_resp] copy_from_caller failed (%d)\n", rc);
    rc = VESKCOM_E_LOAD;
  }
  obj_release(obj);
  if (rc != 0) return rc;
  zelt_pimutex_lock(&d.resp_lock);
  d.resp_flag = 1;
  l->response_flag = 1;
  zelt_cond_broadcast(&d.resp_cond);
  zelt_pimutex_unlock(&d.resp_lock);
  return 0;
}

int veskcom_process_incomplete_cmd(ClientHandle *h, Response *r) {
  bool aborted = false;
  while (r->result == SECURE_TEE_RESULT_INCOMPLETE) {
    const uint32_t id = r->data;
    ListenerEntry *l = post_request(id);
    if (!l || !l->sb) {
      VESK_ERR(l ? "Client handle is not initialized\n" : "Listener Svc %d does not exist\n", (int)id);
      send_listener_abort(id, r);
      if (l) listener_idle(l);
      return VESKCOM_E_INVALID;
    }
    const int32_t status = wait_response(l, h, false);
    aborted = aborted || status != 0;
    if (const int c = veskcom_cache_flush(l->sb, l->length); c != 0) {
      VESK_ERR("cache operation failed %d\n", c);
      return c;
    }
    const bool vote = voted(id, false);
    if (vote && crypto_clk_vote(CRYPTO_CLK_LEVEL_DEFAULT, 1) != 0) return VESKCOM_E_LOAD;
    Response x;
    const int call = send_response(id, status, &x);
    listener_idle(l);
    if (call != 0) {
      if (vote) crypto_clk_vote(CRYPTO_CLK_LEVEL_DEFAULT, 0);
      VESK_ERR("scm_call() failed with err: %d (app_id = %d)\n", call, (int)h->id);
      return call;
    }
    if (x.result != 0 && x.result != SECURE_TEE_RESULT_INCOMPLETE) {
      if (vote) crypto_clk_vote(CRYPTO_CLK_LEVEL_DEFAULT, 0);
      VESK_ERR("fail:resp res= %d,app_id = %d,lstr = %d\n", (int)x.result, (int)h->id, (int)id);
      *r = x;
      return VESKCOM_E_INVALID;
    }
    if (vote) crypto_clk_vote(CRYPTO_CLK_LEVEL_DEFAULT, 0);
    *r = x;
  }
  return aborted ? VESKCOM_E_ABORTED : 0;
}

}  // namespace veskcom

using namespace veskcom;

extern "C" {

int veskcom_process_invoke_result(uint64_t ret[3]) {
  if (!ret) {
    VESK_ERR("desc is NULL\n");
    return VESKCOM_E_INVALID;
  }
  Response r{(uint32_t)ret[0], (uint16_t)ret[1], (uint32_t)ret[2]};
  const uint32_t cmd = r.result, lid = r.data, session = r.type;
  AppEntry marker{};
  // A placeholder client for the exchange: a listener client without id.
  ClientHandle placeholder;
  placeholder.type = kHandleListener;
  app_access().lock();
  const int rc = veskcom_reentrancy_process_result(&r, &marker, &placeholder);
  app_access().unlock();
  if (rc != 0) VESK_ERR("Failed on cmd %d for lsnr %d session %d, ret = %d\n", (int)cmd, (int)lid, (int)session, rc);
  ret[0] = r.result;
  ret[1] = r.type;
  ret[2] = r.data;
  return rc;
}

int VESKCom_open_device(void) { return veskcom_request(VESKCOM_REQ_OPEN_HANDLE, 0, nullptr); }

int VESKCom_close_device(int handle_id) { return veskcom_request(VESKCOM_REQ_CLOSE_HANDLE, handle_id, nullptr); }

int VESKCom_alloc_shared_buffer(VESKCom_listener_handle *h, uint32_t length) {
  if (!h || length > kMaxSharedBuffer) return -1;
  veskcom_mem_req m{(length + kPage - 1) & ~(kPage - 1), kPage, VESKCOM_POOL_DEFAULT};
  const int id = veskcom_request(VESKCOM_REQ_MEM_ALLOC, 0, &m);
  if (id < VESKCOM_HANDLE_FIRST) {
    h->mem_handle = -1;
    VESK_ERR("Error::memalloc failed lstnr ID %d and ret value = %d\n", (int)h->listener_id, id);
    return -1;
  }
  h->mem_handle = id;
  return 0;
}

int VESKCom_register_listener(VESKCom_listener_handle **handle, uint32_t listener_id, uint32_t sb_length) {
  VESK_MSG("VESKCom_register_listener %d sb_length = 0x%x\n", (int)listener_id, (unsigned)sb_length);
  if (!handle) return -1;
  if (*handle) {
    VESK_ERR("Error::Listener Handle is not null!!!\n");
    return -1;
  }
  auto *h = static_cast<VESKCom_listener_handle *>(zelt_calloc(1, sizeof(VESKCom_listener_handle)));
  if (!h) {
    VESK_ERR("Error::malloc failed. Could not allocate memory\n");
    return -1;
  }
  h->mem_handle = -1;
  auto fail = [&](int rc) {
    if (h->dev_handle >= VESKCOM_HANDLE_FIRST) VESKCom_close_device(h->dev_handle);
    zelt_free(h);
    return rc;
  };
  h->dev_handle = VESKCom_open_device();
  if (h->dev_handle < VESKCOM_HANDLE_FIRST) {
    VESK_ERR("Error::opening VESKCom device\n");
    return fail(-1);
  }
  if (const int rc = veskcom_request(VESKCOM_REQ_GET_VERSION, h->dev_handle, &h->version); rc != 0) {
    VESK_ERR("Error::VEKOS version info. ret = %d\n", rc);
    return fail(-1);
  }
  if (listener_id == kListenerGp && sb_length != kGpLegacyLength && h->version < VESKCOM_VERSION_GP_BUFFER) {
    VESK_ERR("Error: Invalid SFS listener size");
    return fail(-1);
  }
  h->listener_id = listener_id;
  if (VESKCom_alloc_shared_buffer(h, sb_length) != 0) return fail(-1);
  h->sb_length = sb_length;
  *handle = h;
  veskcom_register_req reg{listener_id, h->mem_handle, sb_length};
  const int rc = veskcom_request(VESKCOM_REQ_REGISTER_LISTENER, h->dev_handle, &reg);
  if (rc == 0) return 0;
  if (rc == VESKCOM_E_LISTENER_TAKEN)
    VESK_ERR("Warning::lstnr ID %d already registered", (int)listener_id);
  else
    VESK_ERR("Error::Register listener ioctl failed for lstnr ID %d & ret=%d\n", (int)listener_id, rc);
  if (const int f = veskcom_request(VESKCOM_REQ_MEM_FREE, h->mem_handle, nullptr); f != 0)
    VESK_ERR("Error::Failed to free Memory & ret = %d\n", f);
  h->mem_handle = -1;
  *handle = nullptr;
  return fail(rc == VESKCOM_E_LISTENER_TAKEN ? -2 : -1);
}

int VESKCom_unregister_listener(VESKCom_listener_handle *h) {
  if (!h) {
    VESK_ERR("Error::Cannot Unregister. Handle is NULL!!.");
    return -1;
  }
  if (!h->dev_handle) {
    VESK_ERR("Error::veskcom file descriptor is 0\n");
    return -1;
  }
  VESK_MSG("VESKCom_unregister_listener %u \n", (unsigned)h->listener_id);
  if (const int rc = veskcom_request(VESKCOM_REQ_UNREGISTER_LISTENER, h->dev_handle, nullptr); rc != 0) {
    VESK_ERR("Error::Unregister listener ioctl failed. with ret = %d\n", rc);
    return rc;
  }
  const int rc = veskcom_request(VESKCOM_REQ_MEM_FREE, h->mem_handle, nullptr);
  if (rc != 0) VESK_ERR("Error::Memory FREE ioctl failed with ret = %d\n", rc);
  h->mem_handle = -1;
  VESKCom_close_device(h->dev_handle);
  zelt_free(h);
  return rc;
}

int VESKCom_rcv_req(VESKCom_listener_handle *h, void *buf, uint32_t length) {
  if (!h) {
    VESK_ERR("Error::Handle is NULL!!.\n");
    return -1;
  }
  if (!buf || !length) {
    VESK_ERR("Error::Invalid input parameters: rcv_buf = 0x%p,len = %d", buf, (int)length);
    return -1;
  }
  veskcom_transfer_req t{buf, h->mem_handle, length};
  const int rc = veskcom_request(VESKCOM_REQ_RECEIVE, h->dev_handle, &t);
  if (rc != 0) VESK_ERR("Error::receive request ioctl failed with ret = %d\n", rc);
  return rc;
}

int VESKCom_send_resp(VESKCom_listener_handle *h, const void *buf, uint32_t length) {
  if (!h) {
    VESK_ERR("Error::Handle is NULL!!.\n");
    return -1;
  }
  if (!buf || !length || length > h->sb_length) {
    VESK_ERR("Error::Invalid input parameters: send_buf = 0x%p, len = %d", buf, (int)length);
    return -1;
  }
  veskcom_transfer_req t{const_cast<void *>(buf), h->mem_handle, length};
  const int rc = veskcom_request(VESKCOM_REQ_SEND_RESPONSE, h->dev_handle, &t);
  if (rc != 0) VESK_ERR("Error::send response request ioctl failed with ret = %d\n", rc);
  return rc;
}

}  // extern "C"
