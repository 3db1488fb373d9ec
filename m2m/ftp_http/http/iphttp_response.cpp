// The engine's reading of a response, without I/O (see iphttp_response.h).
#include "iphttp_response.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

constexpr uint32_t kHeaderLineLimit = 1000;  // the engine's line buffer
constexpr size_t kTypeAt = 14;               // after "Content-Type: "

}  // namespace

void IPHTTPLine::start(char *buffer, uint32_t buffer_size) {
  text = buffer;
  size = buffer_size;
  length = 0;
  cr = false;
  text[0] = '\0';
}

bool IPHTTPLine::feed(char c) {
  const uint32_t keep = size - 1 < kKeep ? size - 1 : kKeep;
  if (cr && c == '\n') {
    text[length] = '\0';
    cr = false;
    return true;
  }
  if (cr && length < keep) text[length++] = '\r';  // a CR not followed by LF is data
  cr = c == '\r';
  if (!cr && length < keep) text[length++] = c;
  text[length] = '\0';
  return false;
}

int32_t iphttp_body_length(const char *line) {
  static constexpr char kName[] = "Content-Length:";
  if (strncasecmp(line, kName, sizeof kName - 1) != 0) return -1;
  const char *v = line + sizeof kName - 1;
  while (*v == ' ' || *v == '\t') v++;
  int64_t n = 0;
  const char *d = v;
  for (; *d >= '0' && *d <= '9'; d++)
    if ((n = n * 10 + (*d - '0')) > INT32_MAX) return -1;
  while (*d == ' ' || *d == '\t') d++;
  return d > v && *d == '\0' ? (int32_t)n : -1;
}

void iphttp_head_line(char *line, IPHTTPHead *head) {
  if (utils_strncasestr(line, "Content-Length:", kHeaderLineLimit)) {
    head->content_length = iphttp_body_length(line);
    const int32_t v = IPHTTP_ParseNumericRes(line, "Content-Length:");
    head->ring_length = v > 0 ? (uint32_t)v : 0;
  } else if (utils_strncasestr(line, "Content-Type:", kHeaderLineLimit)) {
    const size_t n = std::strlen(line);
    if (n > kTypeAt)
      std::snprintf(head->content_type, sizeof head->content_type, "%.99s", line + kTypeAt);
    else
      head->content_type[0] = '\0';
  } else if (utils_strncasestr(line, "Transfer-Encoding: chunked", kHeaderLineLimit)) {
    head->chunked = true;
  }
}

uint32_t iphttp_chunk_size(char *line) {
  if (char *sp = std::strchr(line, ' ')) *sp = '\0';
  const unsigned long size = std::strtoul(line, nullptr, 16);
  return size > UINT32_MAX ? UINT32_MAX : (uint32_t)size;
}

int32_t IPHTTP_ParseNumericRes(char *line, const char *prefix) {
  if (!line || !prefix) return 0;
  const size_t plen = std::strlen(prefix);
  if (strncasecmp(line, prefix, plen) != 0) return 0;
  char *sp = std::strchr(line, ' ');
  if (!sp) return 0;
  char *value = sp + 1;
  if (char *end = std::strchr(value, ' ')) *end = '\0';
  if (!*value) return 0;
  // A value with trailing text converts as far as its digits go.
  return (int32_t)std::strtol(value, nullptr, 10);
}

const char *utils_strncasestr(const char *text, const char *pattern, uint32_t limit) {
  if (!text || !pattern) return nullptr;
  if (strnlen(text, (size_t)limit + 1) > limit) return nullptr;
  const size_t n = std::strlen(pattern);
  for (const char *p = text; *p; p++)
    if (strncasecmp(p, pattern, n) == 0) return p;
  return nullptr;
}
