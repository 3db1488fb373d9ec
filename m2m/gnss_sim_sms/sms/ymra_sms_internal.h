// The SMS handle and what the request side (ymra_sms.cpp) and the answer
// side (ymra_sms_events.cpp) share.
//
// Ownership: a handle is zelt-allocated by ymra_sms_init and freed by a
// successful ymra_sms_deinit (or the router's release), with its cached
// records and their data copies. The response buffer of an asynchronous
// request is allocated by the request and freed by its answer callback
// (or by the request when the send fails).
//
// Lock order: the SMS handle list's lock (g_list) is the only lock here;
// it is taken by deliveries and deinit, around the callback.
#pragma once

#include <atomic>
#include <cstdint>

#include "wms_service_v01.h"
#include "ymra_bxp.h"
#include "ymra_list.h"
#include "ymra_sms.h"

namespace ymra_sms {

// Indication flag bits.
constexpr uint32_t kDeliveringMessage = 1u << 0, kMessageEnabled = 1u << 1;
constexpr uint32_t kDeliveringNotice = 1u << 2, kNoticeEnabled = 1u << 3;

}  // namespace ymra_sms

struct YMRA_SMS_HANDLE_S {
  ymra_bxp_client_t client;
  YMRA_SMS_CB callback;
  void *user;
  uint8_t pending;  // asynchronous requests sent and not yet answered
  YMRA_SMS_READ_RESULT *read;
  YMRA_SMS_WRITE_RESULT *write;
  YMRA_SMS_SEND_RESULT *send;  // send and send from storage
  YMRA_SMS_CODE_RESULT *ack, *del, *tag, *set_smsc;
  YMRA_SMS_SMSC_RESULT *get_smsc;
  YMRA_SMS_STORAGE_RESULT *storage_stat;
  YMRA_SMS_LIST_RESULT *list;
  uint32_t ind_flags;
  YMRA_SMS_MESSAGE *message;
  YMRA_SMS_NOTICE *notice;
  uint8_t storage;      // 1 or 2; requests send storage - 1
  uint8_t format_flag;  // 0: format code 6, 1: format code 0
  uint8_t second_flag;  // sent as the retry element when set
  uint8_t write_tag;    // 0..3
  uint8_t third_flag;   // 1: a send carries the option element 5
  uint32_t last_read_index;
};

namespace ymra_sms {

// The list of open handles: made by the first init, dropped when the last
// handle goes. Whoever uses it counts itself in users() before it reads
// list() and takes the lock (ListLock); the list is freed only when
// nobody did, else left behind (a delivery still waiting for its lock).
std::atomic<YMRA_HANDLE_LIST *> &list();
std::atomic<int> &users();

// The list lock for a scope; no list means no lock and no handles.
class ListLock {
 public:
  ListLock() {
    users()++;
    l_ = list().load();
    if (l_) ymra_LockList(l_);
  }
  ~ListLock() {
    if (l_) ymra_UnlockList(l_);
    users()--;
  }
  ListLock(const ListLock &) = delete;
  ListLock &operator=(const ListLock &) = delete;
  YMRA_HANDLE_LIST *get() const { return l_; }

 private:
  YMRA_HANDLE_LIST *l_;
};

// True when h is in the locked list.
inline bool listed(const ListLock &lock, YMRA_SMS_HANDLE h) {
  return h && lock.get() && ymra_FindHandleInList(lock.get(), h) >= 0;
}

// Frees what the handle's records hold (not the handle).
void free_records(YMRA_SMS_HANDLE h);

}  // namespace ymra_sms

extern "C" {
void ymra_sms_async_resp(bxp_client_handle client, uint32_t msg_id, void *resp, uint32_t resp_len, void *data,
                         bxp_client_error err);
void ymra_sms_ind_cb(bxp_client_handle client, uint32_t msg_id, const void *ind, uint32_t ind_len, void *data);
}
