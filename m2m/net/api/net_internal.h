// What the network service's files share: the handle record, the send path
// and its answer fillers, the indication broadcast and the node lists.
#pragma once

#include <stdint.h>

#include <atomic>

#include "ymra_bxp.h"
#include "ymra_net.h"

struct ymra_net_handle_s {
  ymra_bxp_client_t client;
  ymra_net_event_cb cb;
  void *user_data;
  std::atomic<uint8_t> pending;  // requests sent and not yet answered (the caller sends, the answer counts back)
  uint32_t enable_req;       // asynchronous registration in flight (bits 0-3)
  void *records[14];         // the last record of each event (index = event id)
  std::atomic<uint32_t> ind_flags;  // written by callers and by the delivery context
  uint8_t async_enable;
};

// Fills the handle's record of the event from the decoded answer.
typedef void (*net_fill_fn)(ymra_net_handle h, void *record, const void *resp);

// Sends one request; its answer (decoded into a buffer of resp_len bytes)
// is filled into the handle's record of the event and delivered. 1 sent, 0
// not sent, -1 bad arguments.
int32_t net_send(ymra_net_handle h, uint32_t msg_id, const void *req, uint32_t req_len, uint32_t resp_len,
                 uint32_t event, net_fill_fn fill);
void *&net_record_slot(ymra_net_handle h, uint32_t event);
void ymra_net_apply_ind_enable(ymra_net_handle h, uint32_t word);
void net_broadcast(uint32_t event, const void *record);
void ymra_net_sendInd(ymra_net_handle h, uint32_t event, const void *record);
// The shared client's indication callback.
void ymra_net_indication_cb(bxp_client_handle c, uint32_t msg_id, const void *buf, uint32_t len, void *data);
// Releases the node list of an event-4 or event-5 record (count 0).
void net_free_list(uint32_t event, YMRA_NET_LIST_HEAD *head);
bool net_at_channel_up();
void net_set_at_channel_up();
