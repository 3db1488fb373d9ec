// Small pieces every file of the core leans on: the circular list, the
// last result, memory and trace through the port, integer reads of stored
// values, the configuration-block reader, path parsing and query counting.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "lwm2m_internal.h"

#define LWM2M_SOURCE "lwm2m_client_core"

namespace {
// One value for every context and task; relaxed: a task reads the code of
// its own last operation, never another's.
std::atomic<int16_t> g_last_result{0};
}

namespace lwm2m {

void *alloc_zeroed(size_t size) {
  void *p = Lwm2mCore_GetPort()->alloc(static_cast<uint32_t>(size ? size : 1));
  if (p) std::memset(p, 0, size ? size : 1);
  return p;
}

void release(void *block) {
  if (block) Lwm2mCore_GetPort()->release(block);
}

char *copy_text(const char *text) {
  if (!text) return nullptr;
  const size_t n = std::strlen(text);
  char *c = static_cast<char *>(alloc_zeroed(n + 1));
  if (c) std::memcpy(c, text, n);
  return c;
}

void log(const char *source, uint32_t line, uint32_t level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Lwm2mCore_GetPort()->log(source, line, level, format, args);
  va_end(args);
}

uint64_t now_ms() { return Lwm2mCore_GetPort()->now_ms(); }

int64_t read_int(const uint8_t *value, int32_t length) {
  if (!value || length <= 0) return 0;
  if (length >= 8) {
    int64_t v;
    std::memcpy(&v, value, 8);
    return v;
  }
  if (length >= 4) {
    int32_t v;
    std::memcpy(&v, value, 4);
    return v;
  }
  if (length >= 2) {
    int16_t v;
    std::memcpy(&v, value, 2);
    return v;
  }
  return static_cast<int8_t>(value[0]);
}

uint32_t cfg_u32(const uint8_t *block, size_t pos) {
  return static_cast<uint32_t>(block[pos]) | static_cast<uint32_t>(block[pos + 1]) << 8 |
         static_cast<uint32_t>(block[pos + 2]) << 16 | static_cast<uint32_t>(block[pos + 3]) << 24;
}

void cfg_set_u32(uint8_t *block, size_t pos, uint32_t value) {
  for (int i = 0; i < 4; i++) block[pos + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t custom_mode(const Lwm2mContext *context) {
  if (!context || !context->configBlock) return 3;
  return cfg_u32(context->configBlock, kCfgCustomMode);
}

int32_t hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int32_t decode_url(const char *url, int32_t length, UrlParts *out) {
  if (!url || !out || length <= 0 || length > 255) return -2;
  *out = UrlParts{};
  char work[256] = {};
  std::memcpy(work, url, static_cast<size_t>(length));
  if (!work[0]) return -1;
  // The scheme runs up to the first ':' or '/' and must be followed by "://".
  const char *rest = work;
  const size_t scheme_len = std::strcspn(work, ":/");
  if (std::strncmp(work + scheme_len, "://", 3) == 0 && scheme_len > 0) {
    std::memcpy(out->scheme, work, scheme_len);
    rest = work + scheme_len + 3;
  }
  // The rest ends at white space.
  char body[256] = {};
  std::snprintf(body, sizeof body, "%.*s", static_cast<int>(std::strcspn(rest, " \t\r\n")), rest);
  const char *p = body;
  if (*p == '[') {
    const char *close = std::strchr(p, ']');
    if (!close) return -1;
    std::snprintf(out->host, sizeof out->host, "%.*s", static_cast<int>(close - p - 1), p + 1);
    out->isIPv6 = 1;
    p = close + 1;
  }
  const char *slash = std::strchr(p, '/');
  const char *colon = std::strchr(p, ':');
  if (colon && slash && colon > slash) colon = nullptr;
  if (!out->isIPv6) {
    const char *end = colon ? colon : (slash ? slash : p + std::strlen(p));
    if (end - p >= static_cast<ptrdiff_t>(sizeof out->host)) return -1;
    std::memcpy(out->host, p, static_cast<size_t>(end - p));
  }
  if (slash) std::snprintf(out->path, sizeof out->path, "%s", slash + 1);
  if (colon) out->port = std::atoi(colon + 1);
  return out->host[0] ? 0 : -1;
}

}  // namespace lwm2m

extern "C" {

void Lwm2mResult_SetLast(int16_t code) { g_last_result.store(code, std::memory_order_relaxed); }
int16_t Lwm2mResult_GetLast(void) { return g_last_result.load(std::memory_order_relaxed); }
int16_t Lwm2mCore_GetLastError(void) { return Lwm2mResult_GetLast(); }
bool Lwm2mResult_IsSuccess(int32_t code) { return code >= 200 && code <= 299; }

void Lwm2mList_Init(Lwm2mList *node) {
  if (node) node->prev = node->next = node;
}

void Lwm2mList_AddTail(Lwm2mList *node, Lwm2mList *head) {
  if (!node || !head) return;
  Lwm2mList *tail = head->prev;
  node->prev = tail;
  node->next = head;
  tail->next = node;
  head->prev = node;
}

void Lwm2mList_InsertAfter(Lwm2mList *node, Lwm2mList *after) {
  if (!node || !after) return;
  node->prev = after;
  node->next = after->next;
  after->next->prev = node;
  after->next = node;
}

void Lwm2mList_Remove(Lwm2mList *node) {
  if (!node) return;
  node->prev->next = node->next;
  node->next->prev = node->prev;
  Lwm2mList_Init(node);
}

int32_t Lwm2mList_Count(const Lwm2mList *head) {
  if (!head) return 0;
  int32_t n = 0;
  for (const Lwm2mList *p = head->next; p != head; p = p->next) n++;
  return n;
}

bool Lwm2mList_IsEmpty(const Lwm2mList *head) { return !head || head->next == head; }

}  // extern "C"

namespace {

// True when text is exactly n levels of "/" and 1 to 5 decimal digits.
bool whole_levels(const char *text, int n) {
  for (int k = 0; k < n; k++) {
    if (*text++ != '/') return false;
    int digits = 0;
    while (*text >= '0' && *text <= '9') {
      text++;
      digits++;
    }
    if (digits < 1 || digits > 5) return false;
  }
  return *text == 0;
}

}  // namespace

extern "C" {

int32_t Lwm2mCore_ParsePath(const char *path, int32_t *levels, int32_t *objectId, int32_t *instanceId,
                            int32_t *resourceId, bool *valid) {
  if (!path || !levels || !objectId || !instanceId || !resourceId || !valid) {
    LWM2M_ERR("Bad parameters");
    return -2;
  }
  *valid = false;
  int o = -1, i = -1, r = -1;
  const int n = std::sscanf(path, "/%5d/%5d/%5d", &o, &i, &r);
  // The scan stops where it cannot go on: a fourth level ("/1/0/1/0" is a
  // resource instance, no resource), a sixth digit, a sign, a blank or any
  // other text behind the levels it read would be dropped unseen. Such a
  // path is valid only when the text is exactly its levels of 1 to 5 digits.
  const bool exact = n < 1 || n > 3 || whole_levels(path, n);
  *levels = n;
  *objectId = -1;
  *instanceId = -1;
  *resourceId = -1;
  switch (n) {
    case -1:
      *valid = std::strcmp(path, "/") == 0;
      return 0;
    case 0:
      return 0;
    case 1:
      *objectId = o;
      *valid = o >= 0 && o < 65536 && exact;
      return 0;
    case 2:
      *objectId = o;
      *instanceId = i;
      *valid = o >= 0 && o < 65536 && i >= 0 && i <= 65534 && exact;
      return 0;
    case 3:
      *objectId = o;
      *instanceId = i;
      *resourceId = r;
      *valid = o >= 0 && o < 65536 && i >= 0 && i <= 65534 && r >= 0 && r <= 65535 && exact;
      return 0;
    default:
      LWM2M_ERR("Invalid oir matches %d", n);
      return -1;
  }
}

char Lwm2mUtil_FirstChar(const char *text) { return text ? text[0] : 0; }

int32_t Lwm2mUtil_TrimTrailingZeros(char *number, int32_t lastIndex) {
  if (!number || lastIndex <= 0 || !std::strchr(number, '.') ||
      lastIndex >= static_cast<int32_t>(std::strlen(number)))
    return -1;
  for (int32_t i = lastIndex; i > 0 && number[i] == '0' && number[i - 1] != '.'; i--) number[i] = 0;
  return 1;
}

int32_t Lwm2mCore_CountQueryParameters(const char *query) {
  if (!query) return 0;
  int32_t n = 0;
  const char *p = query;
  while (*p) {
    const size_t len = std::strcspn(p, "&?");
    if (len) n++;
    p += len;
    if (*p) p++;
  }
  return n;
}

uint64_t Lwm2mCore_GetMsFromEpochUTC(void) {
  const uint64_t ms = lwm2m::now_ms();
  if (!ms) {
    LWM2M_ERR("Lwm2mCore_GetMsFromEpochUTC FAILED");
    return 0;
  }
  return ms / 1000 * 1000;  // whole seconds of the clock
}

}  // extern "C"
