// What the files of the messaging client core share (bxp_client.cpp,
// bxp_client_txn.cpp, bxp_client_wait.cpp): the client record and the
// transaction record, the transport registry's entries and the helpers the
// files call in each other. Ownership, lifetime and lock order are written
// at the top of bxp_client.cpp.
#pragma once

#include <cstdint>

#include "bxp_client.h"
#include "bxp_internal.h"

namespace bxp_client_core {

constexpr int kBuckets = 4;
constexpr uint32_t kMaxXports = 4;
constexpr uint8_t kKindNotifier = 0, kKindDisconnected = 1, kKindConnected = 2;
constexpr uint8_t kTxnSync = 1, kTxnAsync = 2, kTxnCStruct = 4, kTxnRaw = 8;
constexpr uint32_t kLogRequest = 0x000E0004u, kLogReceived = 0x000E0005u;
constexpr uint32_t kTraceRequest = 0, kTraceResponse = 1, kTraceOther = 2;

struct XportEntry {
  const bxp_client_xport_ops_type *ops;
  void *data;
  uint8_t id;
  bool used;
};

struct XportRec {
  XportRec *prev, *next;
  const bxp_client_xport_ops_type *ops;
  void *handle;
  uint32_t addr_len;
};

}  // namespace bxp_client_core

struct Txn;

struct bxp_client_struct {
  uint32_t handle;
  int32_t ref;
  bxp_client_struct *prev, *next;
  bool in_table;
  const bxp_idl_service_object *svc;
  uint32_t service_id, version, max_msg_len;
  bxp_client_core::XportRec *xp_head, *xp_tail;
  uint32_t xp_count;
  bxp_client_release_cb release_cb;
  void *release_data;
  uint8_t kind;
  bxp_client_error_cb error_cb;
  bxp_client_notify_cb notify_cb;
  void *event_data;
  uint32_t event_pending;
  bxp_client_log_cb log_cb;
  void *log_data;
  bxp_client_os_params *notifier_wait;
  bxp_client_ind_cb ind_cb;
  void *ind_data;
  uint8_t server_addr[BXP_CLIENT_ADDR_LEN];
  Txn *txn_head, *txn_tail;
  uint32_t txn_count;
  uint16_t next_txn_id;
  Txn *q_head, *q_tail;
  uint32_t q_count;
  uint8_t accepting;
  zelt_mutex_t txn_lock, tx_lock, clnt_lock;
  bxp_client_os_params internal_wait;
};

struct Txn {
  Txn *prev, *next;    // transaction list
  Txn *qprev, *qnext;  // transmit queue
  bool in_list, in_queue, cancelled;
  uint8_t kind;
  uint16_t txn_id;
  uint32_t msg_id;
  bxp_client_recv_msg_async_cb cb;
  void *cb_data;
  void *resp;
  uint32_t resp_size;
  uint32_t resp_len;
  int32_t result;
  int32_t ref;
  bxp_client_struct *clnt;
  uint8_t *tx_buf;
  uint32_t tx_len;
  zelt_mutex_t lock;
  bxp_client_os_params wait;
};

namespace bxp_client_core {

using Client = bxp_client_struct;

// bxp_client.cpp: client records and the transport registry.
Client *lookup(uint32_t h, bool unlink = false);
void release_ref(Client *c);
void take_ref(Client *c);

// bxp_client_txn.cpp: transactions.
void txn_put(Client *c, Txn *t);
void fail_all_pending(Client *c, int32_t err);
void pump(Client *c);
void drain_queue(Client *c);

}  // namespace bxp_client_core
