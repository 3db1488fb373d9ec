/*
 * `PalNetIf`: one TCP byte stream of the location engine over its own data
 * call (LocNetIface), optionally wrapped in TLS by the platform
 * secure-socket service. One object serves one request (resolve, open,
 * connect, send, receive...) and is destroyed after it; destruction shuts
 * TLS down and closes the socket once.
 *
 * Usage (on the download task, after LocNetIface::connect):
 *   PalNetIfOptions o;                       // defaults: see below
 *   o.caPath = "/location/security/cacerts/lkv_ca_list.bin";
 *   o.caStoreName = "loc_lkv_ca_list";
 *   PalNetIf s(true, &net, o);
 *   int rc = s.resolve("lkv.test", 443);     // 0 or 2
 *   if (rc == 0) rc = s.openSocket();        // 0 or 3
 *   if (rc == 0) rc = s.connect();           // 0, 3, 4 or 9
 *   if (rc == 0) rc = s.send(req, len);      // 0 or 5
 *   int n = s.receive(buf, sizeof buf);      // > 0 bytes; <= 0 ends a read
 *
 * TLS: the CA list file (PEM or DER, up to ten certificates) is stored in
 * the certificate store under caStoreName and loaded into a client
 * object; the host name given to resolve is sent as the server name and
 * the server's certificate must chain to that list and name that host.
 * A handshake that fails, or passes with a failed check, fails connect
 * with 9 and closes the socket: nothing is ever sent to an unchecked
 * server. The certificate's validity period is not checked: the engine
 * may have no valid time before its first assistance download.
 *
 * Result codes: 0 success, 2 resolution failed, 3 socket or option
 * failed, 4 connect failed, 5 send failed, 9 TLS set-up failed.
 */
#ifndef PAL_NET_IF_H
#define PAL_NET_IF_H

#include <stdint.h>

#include <string>

#include "loc_net_iface.h"

#define PAL_NET_OK 0
#define PAL_NET_ERR_RESOLVE 2
#define PAL_NET_ERR_SOCKET 3
#define PAL_NET_ERR_CONNECT 4
#define PAL_NET_ERR_SEND 5
#define PAL_NET_ERR_TLS 9

struct PalNetIfOptions {
  const char *caPath = "/location/security/cacerts/pravo_ca_list.bin";
  const char *caStoreName = "loc_pravo_ca_list";
  uint32_t receiveTimeoutSec = 10; /* capped at 300; 65 with keep-alive below 55 */
  bool keepAlive = false;
};

class PalNetIf {
 public:
  PalNetIf(bool tls, LocNetIface *net, const PalNetIfOptions &options);
  ~PalNetIf();
  PalNetIf(const PalNetIf &) = delete;
  PalNetIf &operator=(const PalNetIf &) = delete;

  int resolve(const char *host, uint16_t port);
  int openSocket();
  int connect();
  int send(const void *data, uint32_t length);
  int receive(void *buffer, uint32_t length);

  int32_t socket() const { return socket_; }
  /* The send and receive time-out openSocket set (seconds). */
  uint32_t socketTimeoutSec() const { return timeoutSec_; }

 private:
  int setupTls();
  void tearDownTls();
  void closeSocket();

  bool tls_;
  LocNetIface *net_;
  PalNetIfOptions options_;
  uint8_t addr_[36] = {};
  uint32_t addrLen_ = 0;
  std::string host_;
  int32_t socket_ = -1;
  uint32_t timeoutSec_ = 0;
  uint32_t sslObj_ = 0;
  uint32_t sslCon_ = 0;
};

#endif
