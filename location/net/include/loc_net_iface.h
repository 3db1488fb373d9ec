/*
 * The location engine's own data call and name resolution over it
 * (`LocNetIface`), shared by the services that download or upload data:
 * assistance data, terrestrial positioning and crowd-sourcing, Wi-Fi
 * positioning.
 *
 * The call is configured from "/location/dss.conf" (key database lines):
 *   APN                 the access point name; missing or empty: none set
 *   IP_VERSION          "4" (default), "6", "10" (both) or "2" (non-IP
 *                       style binding: sockets are bound to the call)
 *   DNS_RETRY_COUNT     resolution attempts, 1 s apart (default 30; text
 *                       that is not a number reads as 0: no attempt)
 *   DNS_REQ_TIMEOUT_SEC the DNS client's request time-out (default 2)
 *
 * Ownership: each service makes and owns its LocNetIface; destruction
 * tears a live call down at once. The callback given at construction runs
 * on the data-call task with 1 when the call came up, 0 when it went down;
 * it must not call connect or disconnect.
 *
 * Threads and locks: connect and disconnect block their caller (never the
 * engine's worker task: use the download task) until the data service
 * reports the outcome or the given seconds pass. One connect and one
 * disconnect run at a time across all objects: a second caller waits for
 * the first to finish (the gate mutexes are taken before the state mutex;
 * the data-call event handler takes only the state mutexes).
 *
 * Decisions:
 *  - The time-outs are timed condition waits on a 64-bit tick count, not
 *    separate timers: the waiter itself does what the time-out handler
 *    would (clear the pending start, or release the handle after a stop
 *    that never finished).
 *  - A start time-out keeps the handle: a late "call up" still reaches the
 *    callback, and the next connect finds the call up.
 */
#ifndef LOC_NET_IFACE_H
#define LOC_NET_IFACE_H

#include <stdint.h>

#include "dns.h"
#include "ymra_dss_api.h"

#define LOC_DSS_CONF_PATH "/location/dss.conf"
#define LOC_NET_DNS_IFACE "rmnet_data0"

/* The 20-byte resolved address: family 2 (IPv4) or 3 (IPv6) and the
 * address bytes in network order. */
typedef plix_ip_addr LocNetAddress;

class LocNetIface {
 public:
  typedef void (*EventCallback)(void *user, int up);

  LocNetIface(EventCallback callback, void *user);
  ~LocNetIface();
  LocNetIface(const LocNetIface &) = delete;
  LocNetIface &operator=(const LocNetIface &) = delete;

  /* 0 when the call is up (at once when it already is), -1 otherwise. */
  int connect(uint32_t seconds);
  /* 0 when the call went down (at once without a call), -1 otherwise. */
  int disconnect(uint32_t seconds);

  /* 0 with the address (a literal of the call's family without asking the
   * DNS client), -1 when no server, no call or no answer. */
  int gethostbyname(const char *host, LocNetAddress *out);
  /* 1 with the socket address (16 bytes for IPv4, 28 for IPv6, port in
   * network order) in buffer[36] and its length, 0 on failure. */
  int resolveToSockAddr(const char *host, uint8_t *buffer, uint32_t *length, uint16_t port);

  dss_hndl handle() const { return handle_; }
  /* 2 IPv4, 3 IPv6, 4 both (before the call is up), 11 for IP_VERSION "2",
   * 0 when the call had neither family, 255 before the first connect. */
  uint16_t addressFamily() const { return family_; }
  bool bindsToCall() const { return family_ == 11; }

  /* The data-call event handler (the data service calls it). */
  static void dataCallEvent(dss_hndl handle, void *user, int event, dss_evt_payload_t *payload);

 private:
  int bringUp();
  int tearDown(bool immediate);
  int setupDnsServers();
  void releaseHandle();

  EventCallback callback_;
  void *user_;
  bool dssInitialised_ = false;
  dss_hndl handle_ = 0;
  uint16_t family_ = 255;
  volatile uint8_t startPending_ = 0;
  volatile uint8_t stopPending_ = 0;
  uint32_t dnsRetries_ = 30;
  uint32_t dnsTimeoutSec_ = 2;
};

/* A setting of "/location/dss.conf" as a number: its value, or dflt when
 * missing or empty (text that is not a number reads as 0). */
uint32_t loc_dss_conf_number(const char *key, uint32_t dflt);

#endif
