// The fronts of the named logs (ULogFront.h): real-time printf and text
// records, the services' opening, and the shared application logs.
//
// A printf record is built on the caller's stack (format word, time stamp,
// the format's address, the arguments as next_conversion reads the format) and
// handed to the handle's transport in one piece: copies only, no
// formatting, no allocation.
#include <cstdio>
#include <cstring>

#include "ULogFront.h"
#include "hw/hw.h"
#include "msg.h"
#include "ulog_internal.h"

using namespace ulog_internal;

namespace {

constexpr uint32_t kPrintfMax = kRecordOverhead + kAddrBytes + ULOG_MAX_ARGS * 8;
constexpr uint32_t kIotLogBytes = 4096;
constexpr uint32_t kIotLogFlags = 0x10301u;
constexpr uint32_t kIotIgnoredLevel = 1;
constexpr uint32_t kIotCommonLineBytes = 512;
constexpr uint16_t kIotCommonSsid = 65;

struct RecordBuf {
  uint8_t b[kPrintfMax];
  uint32_t n = 0;
  void put(const void *p, uint32_t len) {
    std::memcpy(b + n, p, len);
    n += len;
  }
  void put32(uint32_t v) {
    const uint8_t x[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    put(x, 4);
  }
  void put64(uint64_t v) {
    put32((uint32_t)v);
    put32((uint32_t)(v >> 32));
  }
  void put_addr(uintptr_t v) {
    uint8_t x[kAddrBytes];
    for (uint32_t i = 0; i < kAddrBytes; i++) x[i] = (uint8_t)(v >> (8 * i));
    put(x, kAddrBytes);
  }
};

uint64_t stamp(ULogHandle h) {
  const ulog_log *l = as_log(h);
  return l ? timestamp(l) : hw_clock_now();
}

// How a printf record takes its arguments, read from the format once per
// (format, count) and kept per host thread: formats are the callers'
// constants (the record keeps only the format's address, which the reader
// follows later), so an address keeps its plan. The per-frame logs of the
// data path write the same few formats for every packet.
enum class ArgKind : uint8_t { kWord, kWide, kFloat, kAddr };
struct ArgPlan {
  const char *fmt;
  uint32_t nargs;
  ArgKind kind[ULOG_MAX_ARGS];
};
constexpr uint32_t kPlanSlots = 16;
thread_local ArgPlan tl_plans[kPlanSlots];

// The arguments as the format's conversions take them; any the format
// does not name are words.
const ArgPlan &plan_of(const char *fmt, uint32_t nargs) {
  ArgPlan &pl = tl_plans[(reinterpret_cast<uintptr_t>(fmt) >> 3) % kPlanSlots];
  if (pl.fmt == fmt && pl.nargs == nargs) return pl;
  const char *p = fmt;
  uint32_t i = 0;
  while (i < nargs) {
    const Conversion s = next_conversion(p);
    if (s.kind == Conv::kNone || s.kind == Conv::kBad) break;
    p = s.at + s.length;
    if (!takes_arg(s)) continue;
    pl.kind[i++] = s.deref || s.kind == Conv::kAddr ? ArgKind::kAddr
                   : s.kind == Conv::kWide          ? ArgKind::kWide
                   : s.kind == Conv::kFloat         ? ArgKind::kFloat
                                                    : ArgKind::kWord;
  }
  for (; i < nargs; i++) pl.kind[i] = ArgKind::kWord;
  pl.fmt = fmt;
  pl.nargs = nargs;
  return pl;
}

}  // namespace

extern "C" {

int ULogFront_RealTimeOpen(ULogHandle *out, const char *name, uint32_t size, uint32_t memory_flags,
                           uint32_t lock_type) {
  return ULogCore_CreateLog(out, name, size, memory_flags, lock_type);
}

int ULogFront_RealTimeInit(ULogHandle *h, const char *name, uint32_t size, uint32_t mem_kind, uint32_t lock_kind) {
  if (h == nullptr) return ULOG_ERR_PARAM;
  *h = nullptr;
  if (name == nullptr || name[0] == 0 || std::strlen(name) >= ULOG_NAME_MAX || mem_kind != ULOG_MEM_HEAP ||
      lock_kind == 2)
    return ULOG_ERR_PARAM;
  ULogHandle out = nullptr;
  const int rc = ULogCore_CreateLog(&out, name, size, ULOG_MEM_DEFAULT, lock_kind);
  if (rc != ULOG_OK && rc != ULOG_ERR_EXISTS && rc != ULOG_ERR_NOT_INIT && rc != ULOG_ERR_NOT_RT) return rc;
  *h = out;
  // A log created without a buffer (size 0) is kept, disabled, under its
  // name: its handle is the caller's, and 7 says why nothing is written.
  return rc == ULOG_ERR_EXISTS ? ULOG_OK : rc;
}

int ULogFront_RealTimeVprintf(ULogHandle h, uint32_t nargs, const char *fmt, va_list ap) {
  if (h == nullptr || fmt == nullptr || nargs > ULOG_MAX_ARGS) return -1;
  RecordBuf r;
  r.put32(ULOG_FORMAT_PRINTF);
  r.put64(stamp(h));
  r.put_addr(reinterpret_cast<uintptr_t>(fmt));
  const ArgPlan &plan = plan_of(fmt, nargs);
  for (uint32_t i = 0; i < nargs; i++) {
    switch (plan.kind[i]) {
      case ArgKind::kAddr:
        r.put_addr(reinterpret_cast<uintptr_t>(va_arg(ap, const void *)));
        break;
      case ArgKind::kWide:
        r.put64(va_arg(ap, unsigned long long));
        break;
      case ArgKind::kFloat: {
        const float f = (float)va_arg(ap, double);
        uint32_t w;
        std::memcpy(&w, &f, 4);
        r.put32(w);
        break;
      }
      case ArgKind::kWord:
        r.put32(va_arg(ap, unsigned));
        break;
    }
  }
  return ULogCore_Write(h, r.n, r.b, 0, nullptr);
}

int ULogFront_RealTimeVector(ULogHandle h, const char *fmt, uint32_t width, uint32_t count, const void *elements) {
  if (h == nullptr || fmt == nullptr || elements == nullptr || count == 0 || count > ULOG_VECTOR_MAX ||
      (width != 1 && width != 2 && width != 4))
    return -1;
  RecordBuf r;
  r.put32(ULOG_FORMAT_ITEMS);
  r.put64(stamp(h));
  r.put_addr(reinterpret_cast<uintptr_t>(fmt));
  r.put32(count | width << 16);
  return ULogCore_Write(h, r.n, r.b, count * width, elements);
}

int ULogFront_RealTimeMultipartMsgBegin(ULogHandle h) { return h ? ULogCore_MultipartBegin(h) : 0; }
void ULogFront_RealTimeMultipartMsgEnd(ULogHandle h) {
  if (h) ULogCore_MultipartEnd(h);
}

int ULogFront_RealTimePrintf(ULogHandle h, uint32_t nargs, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int rc = ULogFront_RealTimeVprintf(h, nargs, fmt, ap);
  va_end(ap);
  return rc;
}

int ULogFront_RealTimeText(ULogHandle h, const char *text) {
  if (h == nullptr || text == nullptr) return -1;
  RecordBuf r;
  r.put32(ULOG_FORMAT_STRING);
  r.put64(stamp(h));
  return ULogCore_Write(h, r.n, r.b, (uint32_t)std::strlen(text), text);
}

int iotapp_info_log(uint32_t level, uint32_t nargs, const char *text, const char *fmt, va_list args) {
  if (level == kIotIgnoredLevel) return 1;
  static ULogHandle log = nullptr;
  if (log == nullptr) {
    ULogHandle h = nullptr;
    const int rc = ULogFront_RealTimeOpen(&h, "IOTAPP_INFO", kIotLogBytes, kIotLogFlags, ULOG_LOCK_OS);
    if (rc != ULOG_OK && rc != ULOG_ERR_EXISTS) return rc;
    log = h;
  }
  if (fmt != nullptr && std::strcmp(fmt, "%s") == 0) return ULogFront_RealTimeText(log, text);
  return ULogFront_RealTimeVprintf(log, nargs, fmt, args);
}

void iot_common_log(uint32_t mask, uint32_t, const char *fmt, ...) {
  if (fmt == nullptr) return;
  char line[kIotCommonLineBytes];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  const msg_const_type c = {0, kIotCommonSsid, mask, "%s", "IOTCOMMON"};
  (void)msg_sprintf_checked(&c, 1, line);
}

}  // extern "C"
