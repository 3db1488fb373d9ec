// The circular list, LwM2MGenericData and the URL decoder of
// ostrel_lwm2m_utils.h. Generic-data failures are traced with the caller's
// own file and line straight through the module API's trace call (no task
// tag), so a failure points at the caller.
#include <cstdio>
#include <cstring>

#include "ostrel_lwm2m_utils.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_utils_generic";
constexpr uint32_t kErr = YMRA_TRACE_LEVEL_ERROR;

void fail(const char *file, uint32_t line, const char *what, int32_t rc) {
  ymra_trace_log(file ? file : kLwm2mSrc, line, TC_LWM2M, kErr, "Generic data %s failed. RES %d", what, (int)rc);
}

void reset(LwM2MGenericData *d) {
  ymra_os_free(d->data);
  d->data = nullptr;
  d->size = 0;
}

}  // namespace

extern "C" {

// ---- generic data ----------------------------------------------------------------
int32_t ostrel_lwm2m_utils_generic_reset(const char *file, uint32_t line, LwM2MGenericData *d) {
  if (!d) {
    fail(file, line, "reset", LWM2M_BAD_ARGS);
    return LWM2M_BAD_ARGS;
  }
  reset(d);
  return 0;
}

int32_t ostrel_lwm2m_utils_generic_resize(const char *file, uint32_t line, LwM2MGenericData *d, uint32_t size) {
  if (!d || size > LWM2M_GENERIC_MAX_BYTES) {
    fail(file, line, "resize", LWM2M_BAD_ARGS);
    return LWM2M_BAD_ARGS;
  }
  if (size != d->size) {
    reset(d);
    if (size) {
      d->data = static_cast<uint8_t *>(ymra_os_malloc(size));
      if (!d->data) return LWM2M_NO_MEMORY;
    }
  }
  if (size) std::memset(d->data, 0, size);
  d->size = size;
  return 0;
}

int32_t ostrel_lwm2m_utils_generic_set(const char *file, uint32_t line, LwM2MGenericData *d, const void *src,
                                       uint32_t length, uint8_t append) {
  int32_t rc = 0;
  LwM2MGenericData backup{};
  if (!d || !src) {
    rc = LWM2M_BAD_ARGS;
  } else if (append == 1 && d->size) {
    backup.data = static_cast<uint8_t *>(ymra_os_malloc(d->size));
    if (!backup.data) rc = LWM2M_NO_MEMORY;
    else {
      std::memcpy(backup.data, d->data, d->size);
      backup.size = d->size;
    }
  }
  if (rc == 0) {
    const uint64_t want = uint64_t(length) + backup.size;
    if (!(d->size == length && append == 0))
      rc = want > LWM2M_GENERIC_MAX_BYTES ? LWM2M_BAD_ARGS
                                          : ostrel_lwm2m_utils_generic_resize(file, line, d, uint32_t(want));
    if (rc == 0 && d->size == want && want) {
      if (backup.size) std::memcpy(d->data, backup.data, backup.size);
      std::memcpy(d->data + backup.size, src, length);
    } else if (rc == 0 && !(want == 0 && d->size == 0)) {
      ymra_trace_log(file, line, TC_LWM2M, 5, "Generic data set failed: size mismatch. Expected %d got %d",
                     (int)d->size, (int)want);
      rc = LWM2M_ERR;
    }
  }
  ymra_os_free(backup.data);
  if (rc != 0) {
    if (d) reset(d);
    fail(file, line, "set", rc);
  }
  return rc;
}

int32_t ostrel_lwm2m_utils_generic_terminate(const char *file, uint32_t line, LwM2MGenericData *d) {
  const uint8_t zero = 0;
  const int32_t rc = ostrel_lwm2m_utils_generic_set(file, line, d, &zero, 1, 1);
  if (rc != 0) fail(file, line, "terminate", rc);
  return rc;
}

const char *ostrel_lwm2m_utils_find_eol(const char *text) {
  if (!text) return nullptr;
  const char *lf = std::strchr(text, '\n');
  return lf ? lf : std::strchr(text, '\r');
}

int32_t ostrel_lwm2m_utils_generic_get_line(const char *file, uint32_t line, LwM2MGenericData *d, uint32_t n,
                                            LwM2MGenericData *out) {
  int32_t rc = 0;
  if (!d || !d->size || !d->data || !out || n == 0) {
    rc = LWM2M_BAD_ARGS;
  } else {
    // The buffer is terminated by contract; the search is bounded by it.
    const char *text = reinterpret_cast<const char *>(d->data);
    uint32_t offset = 0, count = 1;
    const char *eol = ostrel_lwm2m_utils_find_eol(text);
    while (eol && count < n && offset < d->size) {
      offset = uint32_t(eol - text) + 1;
      eol = offset < d->size ? ostrel_lwm2m_utils_find_eol(text + offset) : nullptr;
      count++;
    }
    if (offset >= d->size) return LWM2M_END_OF_DATA;
    if (count < n) {
      rc = LWM2M_ERR;
    } else {
      const uint32_t len = eol ? uint32_t(eol - (text + offset)) : d->size - offset;
      if (len == 0 || len >= d->size) rc = LWM2M_ERR;
      else rc = ostrel_lwm2m_utils_generic_set(file, line, out, text + offset, len, 0);
    }
  }
  if (rc != 0) fail(file, line, "get line", rc);
  return rc;
}

void ostrel_lwm2m_utils_generic_split_free(LwM2MGenericData **tokens, int8_t count) {
  if (!tokens) return;
  for (int i = 0; i < count; i++) {
    if (tokens[i]) reset(tokens[i]);
    ymra_os_free(tokens[i]);
  }
  ymra_os_free(tokens);
}

int32_t ostrel_lwm2m_utils_generic_split(const char *file, uint32_t line, LwM2MGenericData *d, const char *sep,
                                         LwM2MGenericData ***out, int8_t *count) {
  if (!d || !d->size || !d->data || !sep || !out || *out || !count) {
    fail(file, line, "split", LWM2M_BAD_ARGS);
    return LWM2M_BAD_ARGS;
  }
  LwM2MGenericData text{};
  int32_t rc = ostrel_lwm2m_utils_generic_set(file, line, &text, d->data, d->size, 0);
  if (rc == 0) rc = ostrel_lwm2m_utils_generic_terminate(file, line, &text);
  LwM2MGenericData **tokens = nullptr;
  int n = 0;
  const char *base = reinterpret_cast<const char *>(text.data);
  const uint32_t end = d->size;
  uint32_t start = 0;
  while (rc == 0 && start < end) {
    const char *hit = Lwm2mUtil_StrStr(base + start, sep);
    const uint32_t stop = hit ? uint32_t(hit - base) : end;
    if (n == 127) {
      rc = LWM2M_ERR;
      break;
    }
    auto *tok = static_cast<LwM2MGenericData *>(ymra_os_calloc(sizeof(LwM2MGenericData)));
    auto **grown = static_cast<LwM2MGenericData **>(ymra_os_malloc(sizeof(LwM2MGenericData *) * (n + 1)));
    if (!tok || !grown) {
      ymra_os_free(tok);
      ymra_os_free(grown);
      rc = LWM2M_NO_MEMORY;
      break;
    }
    if (n) std::memcpy(grown, tokens, sizeof(LwM2MGenericData *) * n);
    ymra_os_free(tokens);
    tokens = grown;
    tokens[n++] = tok;
    if (stop > start) rc = ostrel_lwm2m_utils_generic_set(file, line, tok, base + start, stop - start, 0);
    if (!hit) break;
    start = stop + 1;
  }
  reset(&text);
  if (rc == 0 && n == 0) rc = LWM2M_ERR;
  if (rc != 0) {
    ostrel_lwm2m_utils_generic_split_free(tokens, static_cast<int8_t>(n));
    *out = nullptr;
    *count = 0;
    fail(file, line, "split", rc);
    return rc;
  }
  *out = tokens;
  *count = static_cast<int8_t>(n);
  return 0;
}

int32_t ostrel_lwm2m_utils_bytes_to_int64(int64_t *out, const void *src, uint32_t width) {
  if (!out || !src) {
    ostrel_lwm2m_log(kLwm2mSrc, __LINE__, TC_LWM2M, kErr, "Invalid parameters");
    return LWM2M_BAD_ARGS;
  }
  switch (width) {
    case 1: { int8_t v; std::memcpy(&v, src, 1); *out = v; return 0; }
    case 2: { int16_t v; std::memcpy(&v, src, 2); *out = v; return 0; }
    case 4: { int32_t v; std::memcpy(&v, src, 4); *out = v; return 0; }
    case 8: { int64_t v; std::memcpy(&v, src, 8); *out = v; return 0; }
    default:
      ostrel_lwm2m_log(kLwm2mSrc, __LINE__, TC_LWM2M, kErr, "Invalid input data size");
      return LWM2M_BAD_ARGS;
  }
}

// ---- URLs ------------------------------------------------------------------------------
int32_t ostrel_lwm2m_utils_decode_url_info(const char *url, uint32_t length, LwM2MUrlInfo *out) {
  if (!url || !out || length == 0 || length > 255) {
    LWM2M_ERROR("Decode URL info failed. INVALID ARGS");
    return LWM2M_BAD_ARGS;
  }
  if (!url[0]) {
    LWM2M_ERROR("Decode URL info failed. EMPTY URL");
    return LWM2M_ERR;
  }
  std::memset(out, 0, sizeof *out);
  char work[256] = {};
  std::memcpy(work, url, strnlen(url, length));
  // "%[^://]://%s": the scheme runs to the first ':' or '/'; without a
  // "://" behind it, that first run alone is the rest.
  char first[256] = {}, rest[256] = {};
  const int got = std::sscanf(work, "%255[^:/]://%255s", first, rest);
  if (got < 1) return LWM2M_ERR;
  if (got == 2) std::memcpy(out->scheme, first, sizeof first);
  else std::memcpy(rest, first, sizeof first);
  const char *p = rest;
  size_t host_len = 0;
  const char *host = p;
  if (*p == '[') {
    const char *close = std::strchr(p, ']');
    if (!close) {
      LWM2M_ERROR("Decode URL info failed. INVALID IPV6 address");
      return LWM2M_ERR;
    }
    host = p + 1;
    host_len = size_t(close - host);
    out->isIPv6 = 1;
    p = close + 1;
  }
  const char *slash = std::strchr(p, '/');
  const char *colon = std::strchr(p, ':');
  if (colon && slash && colon > slash) colon = nullptr;
  if (!out->isIPv6) host_len = colon ? size_t(colon - p) : slash ? size_t(slash - p) : std::strlen(p);
  if (host_len >= LWM2M_URL_PART_BYTES) {
    LWM2M_ERROR("Invalid address size %d", (int)host_len);
    return LWM2M_ERR;
  }
  std::memcpy(out->host, host, host_len);
  if (slash) std::snprintf(out->path, sizeof out->path, "%s", slash + 1);
  if (colon) {
    int32_t port = 0;
    // More digits than any port has are not read on (no overflow).
    for (const char *c = colon + 1; *c >= '0' && *c <= '9' && (!slash || c < slash) && port < 100000000; c++)
      port = port * 10 + (*c - '0');
    out->port = port;
  }
  if (!out->host[0]) {
    LWM2M_ERROR("Decode URL info failed. INVALID ADDRESS");
    return LWM2M_ERR;
  }
  return 0;
}

}  // extern "C"
