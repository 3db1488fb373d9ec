// One SNTP exchange (RFC 4330 client) for the modem's time, with the
// answer checked before any of its timestamps is used.
#include "pravo_time_request.h"

#include <string.h>

#include "loc_lumo_api.h"
#include "msg.h"
#include "plix_socket.h"

#define NET_LOG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, __VA_ARGS__)

namespace {

constexpr uint64_t kNtpToUnixSec = 2208988800ull;
constexpr uint8_t kClientHeader = 0x23; /* leap 0, version 4, mode 3 */
constexpr uint32_t kOrigOffset = 24, kRecvOffset = 32, kXmitOffset = 40;
constexpr int32_t kWaitMs = 30000;
constexpr uint64_t kValidTimeSec = 315360000;
constexpr uint64_t kSystemTimeMaxAgeMs = 604800000ull;
constexpr uint32_t kDroppedMax = 256; /* datagrams from elsewhere per query */

uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
void put32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

// The datagram came from the address and port we sent to.
bool fromServer(const uint8_t *from, int32_t fromLen, const uint8_t *server, uint32_t serverLen) {
  if ((uint32_t)fromLen < 8 || serverLen < 8) return false;
  if (memcmp(from, server, 4) != 0) return false; /* family and port */
  if (server[0] == 2 && server[1] == 0) return memcmp(from + 4, server + 4, 4) == 0;
  return (uint32_t)fromLen >= 24 && memcmp(from + 8, server + 8, 16) == 0;
}

}  // namespace

void pravo_sntp_build_request(uint8_t packet[PRAVO_SNTP_PACKET_BYTES], uint64_t localSec, uint32_t localUsec) {
  memset(packet, 0, PRAVO_SNTP_PACKET_BYTES);
  packet[0] = kClientHeader;
  put32(packet + kXmitOffset, (uint32_t)(localSec + kNtpToUnixSec));
  // Microseconds to a 2^-32 s fraction, to the nearest unit.
  put32(packet + kXmitOffset + 4, (uint32_t)((((uint64_t)localUsec << 32) + 500000) / 1000000));
}

int pravo_sntp_answer_valid(const uint8_t *answer, uint32_t length, const uint8_t request[PRAVO_SNTP_PACKET_BYTES]) {
  if (answer == nullptr || length < PRAVO_SNTP_PACKET_BYTES) return 0;
  const uint8_t leap = answer[0] >> 6, version = (answer[0] >> 3) & 7, mode = answer[0] & 7;
  const uint8_t stratum = answer[1];
  if (leap == 3 || mode != 4 || (version != 3 && version != 4) || stratum < 1 || stratum > 15) return 0;
  if (memcmp(answer + kOrigOffset, request + kXmitOffset, 8) != 0) return 0;
  return (be32(answer + kXmitOffset) | be32(answer + kXmitOffset + 4)) != 0;
}

int64_t pravo_sntp_timestamp_ms(const uint8_t *packet, uint32_t offset) {
  const int64_t sec = (int64_t)be32(packet + offset) - (int64_t)kNtpToUnixSec;
  const int64_t frac = (int64_t)(((uint64_t)be32(packet + offset + 4) * 1000u) >> 32);
  return sec * 1000 + frac;
}

PravoSntpResult pravo_sntp_compute(int64_t t1, int64_t elapsed, int64_t orig, int64_t t2, int64_t t3, int64_t t4) {
  const int64_t offset = ((t3 - (t1 + elapsed)) + (t2 - orig)) / 2;
  PravoSntpResult r;
  r.timeMs = t1 + elapsed + offset;
  r.uncertaintyMs = (elapsed - (t3 - t2)) / 2;
  r.referenceMs = t4;
  return r;
}

uint64_t PravoTimeRequest::localMs() {
  loc_time_of_day now{};
  time_get_of_day(&now);
  return now.seconds * 1000 + now.microseconds / 1000;
}

int PravoTimeRequest::sntpQuery(const char *host, PravoSntpResult *out) {
  if (host == nullptr || out == nullptr || net_ == nullptr) return 0;
  NET_LOG("Resolving hostname for SNTP server %s.", host);
  uint8_t server[36];
  uint32_t serverLen = 0;
  if (net_->resolveToSockAddr(host, server, &serverLen, PRAVO_SNTP_PORT) != 1) {
    NET_LOG("DNS resolution on %s failed..", host);
    return 0;
  }
  uint16_t family = 0;
  memcpy(&family, server, 2);
  const int32_t s = plix_socket(family, PLIX_SOCK_DGRAM, 0);
  if (s < 0) return 0;
  loc_time_of_day t1{};
  time_get_of_day(&t1);
  uint8_t req[PRAVO_SNTP_PACKET_BYTES];
  pravo_sntp_build_request(req, t1.seconds, t1.microseconds);
  if (plix_sendto(s, req, sizeof req, 0, server, (int32_t)serverLen) != (int32_t)sizeof req) {
    NET_LOG("SNTP send failed, error %d", (int)plix_errno(s));
    plix_socketclose(s);
    return 0;
  }
  const uint64_t t1ms = t1.seconds * 1000 + t1.microseconds / 1000;
  const uint64_t deadline = t1ms + kWaitMs;
  uint8_t answer[128];
  int32_t got = -1;
  for (uint32_t dropped = 0; dropped < kDroppedMax;) {
    const uint64_t now = localMs();
    if (now >= deadline) break;
    plix_fd_set_t rd;
    plix_fd_zero(&rd);
    plix_fd_set(s, &rd);
    if (plix_select(&rd, nullptr, nullptr, (int32_t)(deadline - now)) <= 0) break;
    uint8_t from[28] = {};
    int32_t fromLen = sizeof from;
    const int32_t n = plix_recvfrom(s, answer, sizeof answer, 0, from, &fromLen);
    if (n < 0) break;
    if (fromServer(from, fromLen, server, serverLen)) {
      got = n;
      break;
    }
    dropped++;
    NET_LOG("SNTP datagram from another source dropped");
  }
  const uint64_t t4 = localMs();
  plix_socketclose(s);
  if (got < 0) {
    NET_LOG("SNTP no answer from %s", host);
    return 0;
  }
  if (!pravo_sntp_answer_valid(answer, (uint32_t)got, req)) {
    NET_LOG("SNTP answer of %d bytes refused (header 0x%02x, stratum %d)", (int)got, answer[0], got > 1 ? answer[1] : -1);
    return 0;
  }
  *out = pravo_sntp_compute((int64_t)t1ms, (int64_t)(t4 - t1ms), pravo_sntp_timestamp_ms(answer, kOrigOffset),
                            pravo_sntp_timestamp_ms(answer, kRecvOffset), pravo_sntp_timestamp_ms(answer, kXmitOffset),
                            (int64_t)t4);
  NET_LOG("SNTP time %lld, uncertainty %lld ms", (long long)out->timeMs, (long long)out->uncertaintyMs);
  return 1;
}

void PravoTimeRequest::queryTime(const char *host, uint32_t ntpIntervalSec, ResultFn post, void *owner) {
  PravoSntpResult r;
  const uint64_t nowSec = localMs() / 1000;
  if (sntpQuery(host, &r) == 1) {
    last_ = r;
    answerTimeSec_ = nowSec;
  }
  uint64_t age = 0xFFFFFFFFu;
  if (!(nowSec <= kValidTimeSec && answerTimeSec_ == 0) && answerTimeSec_ <= nowSec) age = nowSec - answerTimeSec_;
  if (post == nullptr) return;
  if (age >= ntpIntervalSec)
    post(owner, false, 0, 0, 0);
  else
    post(owner, true, (uint64_t)last_.timeMs, (uint64_t)last_.referenceMs, (uint64_t)last_.uncertaintyMs);
}

void PravoTimeRequest::onFix(uint64_t fixUtcMs) {
  if (fixUtcMs <= fixTimeMs_) return;
  fixTimeMs_ = fixUtcMs;
  fixSeenMs_ = localMs();
}

int PravoTimeRequest::getSystemTime(uint64_t *timeMs, uint64_t *referenceMs) const {
  if (timeMs == nullptr || referenceMs == nullptr) return 0;
  const uint64_t now = localMs();
  if (fixSeenMs_ > 0 && fixSeenMs_ < now && now < fixSeenMs_ + kSystemTimeMaxAgeMs) {
    *timeMs = fixTimeMs_;
    *referenceMs = fixSeenMs_;
    return 1;
  }
  const uint64_t ref = (uint64_t)last_.referenceMs;
  if (ref > 0 && ref < now && now < ref + kSystemTimeMaxAgeMs) {
    *timeMs = (uint64_t)last_.timeMs;
    *referenceMs = ref;
    return 1;
  }
  return 0;
}
