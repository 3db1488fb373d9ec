/*
 * `PravoTimeRequest`: the current UTC time for the modem from one SNTP
 * exchange over the engine's data call, the last good answer, and the
 * time of the last GNSS fix.
 *
 * Times: UTC and reference times in ms since 1970; the local clock is the
 * system's time of day (never the GNSS time), so a reference time can be
 * carried forward to the moment of injection.
 *
 * An answer counts only when it comes from the server's address and port,
 * holds at least 48 bytes, has mode 4 (server), version 3 or 4, stratum
 * 1 to 15, a leap indicator other than 3, an originate timestamp equal to
 * the transmit timestamp we sent and a non-zero transmit timestamp.
 * Datagrams from any other source are dropped while the wait lasts (30 s
 * in all), so a flood from elsewhere costs only the wait; the first
 * datagram from the server decides.
 *
 * Threads: sntpQuery and queryTime run on the download task; onFix and
 * getSystemTime on the engine's worker task. The stored values are words
 * each written by one task.
 */
#ifndef PRAVO_TIME_REQUEST_H
#define PRAVO_TIME_REQUEST_H

#include <stdint.h>

#include "loc_net_iface.h"

struct PravoSntpResult {
  int64_t timeMs = 0;
  int64_t uncertaintyMs = 0;
  int64_t referenceMs = 0;
};

/* The 48-byte exchange, as pure functions over the bytes. */
#define PRAVO_SNTP_PACKET_BYTES 48u
#define PRAVO_SNTP_PORT 123u
void pravo_sntp_build_request(uint8_t packet[PRAVO_SNTP_PACKET_BYTES], uint64_t localSec, uint32_t localUsec);
/* 1 when the answer passes every check above against the request sent. */
int pravo_sntp_answer_valid(const uint8_t *answer, uint32_t length, const uint8_t request[PRAVO_SNTP_PACKET_BYTES]);
/* The timestamp at offset (24, 32 or 40) in ms since 1970. */
int64_t pravo_sntp_timestamp_ms(const uint8_t *packet, uint32_t offset);
/* The clock offset arithmetic: t1 the local send time, elapsed the round
 * trip, t2/t3 the server's receive and transmit, orig the echoed send. */
PravoSntpResult pravo_sntp_compute(int64_t t1, int64_t elapsed, int64_t orig, int64_t t2, int64_t t3, int64_t t4);

class PravoTimeRequest {
 public:
  typedef void (*ResultFn)(void *owner, bool success, uint64_t timeMs, uint64_t referenceMs, uint64_t uncertaintyMs);

  explicit PravoTimeRequest(LocNetIface *net) : net_(net) {}

  /* Queries host, keeps a good answer, and posts the stored answer while
   * it is younger than ntpIntervalSec (else a failure, all values 0). */
  void queryTime(const char *host, uint32_t ntpIntervalSec, ResultFn post, void *owner);
  /* 1 with the result, 0 on any failure. */
  int sntpQuery(const char *host, PravoSntpResult *out);
  void onFix(uint64_t fixUtcMs);
  /* 1 with a time seen in the last 7 days (GNSS fix first, else SNTP). */
  int getSystemTime(uint64_t *timeMs, uint64_t *referenceMs) const;

  /* The local clock (ms since 1970). */
  static uint64_t localMs();

 private:
  LocNetIface *net_;
  PravoSntpResult last_;
  uint64_t answerTimeSec_ = 0;
  uint64_t fixTimeMs_ = 0;
  uint64_t fixSeenMs_ = 0;
};

#endif
