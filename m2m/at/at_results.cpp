// Rendering of information text, result codes and error reports by the
// instance's V, Q and +CMEE settings (parser task only).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "at_internal.h"

namespace atp {
namespace {

struct ResultCode {
  const char *text;
  int number;
};
constexpr ResultCode kResultCodes[] = {
    {"OK", 0},         {"CONNECT", 1},  {"RING", 2},      {"NO CARRIER", 3},
    {"ERROR", 4},      {"NO DIALTONE", 6}, {"BUSY", 7},   {"NO ANSWER", 8},
};

// A basic result code, verbose or numeric; suppressed by Q1.
void write_result(YMRA_ATP_INSTANCE &in, const char *text) {
  if (in.quiet) return;
  char buf[128];
  int n;
  if (in.verbose) {
    n = std::snprintf(buf, sizeof buf, "%c%c%s%c%c", in.s3, in.s4, text, in.s3, in.s4);
  } else {
    int number = -1;
    for (const ResultCode &r : kResultCodes)
      if (std::strcmp(r.text, text) == 0) number = r.number;
    if (number < 0) {
      n = std::snprintf(buf, sizeof buf, "%s%c%c", text, in.s3, in.s4);
    } else {
      n = std::snprintf(buf, sizeof buf, "%d%c", number, in.s3);
    }
  }
  if (n > 0) write_raw(in, buf, static_cast<uint32_t>(n) < sizeof buf ? n : sizeof buf - 1);
}

// "+CME ERROR: " / "+CMS ERROR: " by +CMEE; a result code for Q.
void write_error_report(YMRA_ATP_INSTANCE &in, const char *prefix, int32_t code, const char *text,
                        bool cme) {
  if (in.cmee == 0) {
    write_result(in, "ERROR");
    return;
  }
  if (in.quiet) return;
  char line[128];
  const char *verbose = nullptr;
  if (in.cmee == 2) verbose = text && *text ? text : (cme ? atp_cme_error_text(code) : nullptr);
  if (verbose)
    std::snprintf(line, sizeof line, "%s%s", prefix, verbose);
  else
    std::snprintf(line, sizeof line, "%s%d", prefix, static_cast<int>(code));
  char buf[160];
  const uint32_t n = frame_info(in, line, buf, sizeof buf);
  write_raw(in, buf, n);
}

}  // namespace

uint32_t frame_info(const YMRA_ATP_INSTANCE &in, const char *text, char *buf, uint32_t size) {
  if (size < 5) return 0;
  uint32_t len = static_cast<uint32_t>(std::strlen(text));
  while (len && (text[len - 1] == '\r' || text[len - 1] == '\n')) len--;
  uint32_t n = 0;
  if (in.verbose) {
    buf[n++] = static_cast<char>(in.s3);
    buf[n++] = static_cast<char>(in.s4);
  }
  if (len > size - n - 2) return 0;  // does not fit
  std::memcpy(buf + n, text, len);
  n += len;
  buf[n++] = static_cast<char>(in.s3);
  buf[n++] = static_cast<char>(in.s4);
  return n;
}

void write_info(YMRA_ATP_INSTANCE &in, const char *text) {
  static char buf[AT_OUTPUT_MAX];  // parser task only
  const uint32_t n = frame_info(in, text, buf, sizeof buf);
  write_raw(in, buf, n);
}

void write_final(YMRA_ATP_INSTANCE &in, int32_t kind, int32_t code, const char *text) {
  switch (kind) {
    case YMRA_ATP_RESULT_OK:
      write_result(in, "OK");
      break;
    case YMRA_ATP_RESULT_CME:
      write_error_report(in, "+CME ERROR: ", code, text, true);
      break;
    case YMRA_ATP_RESULT_CMS:
      write_error_report(in, "+CMS ERROR: ", code, text, false);
      break;
    case YMRA_ATP_RESULT_SESSION:
      if (code == 1) write_result(in, "NO CARRIER");
      if (code == 2 && text && *text) write_info(in, text);
      break;
    default:
      write_result(in, "ERROR");
      break;
  }
}

void write_forwarded_final(YMRA_ATP_INSTANCE &in, const char *text) {
  for (const ResultCode &r : kResultCodes)
    if (std::strcmp(r.text, text) == 0) {
      write_result(in, text);
      return;
    }
  struct Prefix {
    const char *text;
    int32_t kind;
  };
  constexpr Prefix kPrefixes[] = {{"+CME ERROR: ", YMRA_ATP_RESULT_CME},
                                  {"+CMS ERROR: ", YMRA_ATP_RESULT_CMS}};
  for (const Prefix &p : kPrefixes) {
    const size_t pl = std::strlen(p.text);
    if (std::strncmp(text, p.text, pl) != 0) continue;
    const char *num = text + pl;
    char *end = nullptr;
    const long v = std::strtol(num, &end, 10);
    if (*num && end && *end == '\0') {
      write_final(in, p.kind, static_cast<int32_t>(v), nullptr);
      return;
    }
  }
  if (!in.quiet) write_info(in, text);
}

}  // namespace atp
