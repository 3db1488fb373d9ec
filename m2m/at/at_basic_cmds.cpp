// Commands the engine serves itself: E, V, Q, the S-registers S2, S3, S4,
// S5 and S12, and +CMEE ("AT" alone is the empty line, answered by the
// parser). Each runs on the parser task and writes its own information
// text; the caller writes the final result.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "at_internal.h"

namespace atp {
namespace {

constexpr uint32_t kMaxBasicValue = 255;

// Reads a decimal number from [p, end); false for no digit or overflow.
bool read_number(const char *&p, const char *end, uint32_t *out) {
  uint32_t v = 0;
  const char *start = p;
  while (p < end && std::isdigit(static_cast<unsigned char>(*p))) {
    v = v * 10 + static_cast<uint32_t>(*p - '0');
    if (v > 0xFFFF) return false;
    ++p;
  }
  *out = v;
  return p != start;
}

struct SRegister {
  uint32_t number;
  uint8_t YMRA_ATP_INSTANCE::*field;
  uint32_t max;
};
constexpr SRegister kSRegisters[] = {
    {2, &YMRA_ATP_INSTANCE::s2, 255},
    {3, &YMRA_ATP_INSTANCE::s3, 127},
    {4, &YMRA_ATP_INSTANCE::s4, 127},
    {5, &YMRA_ATP_INSTANCE::s5, 127},
    {12, &YMRA_ATP_INSTANCE::s12, 255},
};

constexpr LocalResult kOk{YMRA_ATP_RESULT_OK, -1};
constexpr LocalResult kError{YMRA_ATP_RESULT_ERROR, -1};

bool flag_command(YMRA_ATP_INSTANCE &in, char letter, const char *p, const char *end,
                  LocalResult *res) {
  uint32_t v = 0;
  if (p < end && !read_number(p, end, &v)) v = kMaxBasicValue + 1;
  if (p != end || v > 1) {
    *res = kError;
    return true;
  }
  switch (letter) {
    case 'E':
      in.echo = static_cast<uint8_t>(v);
      if (in.at_port >= 1 && in.at_port <= AT_PORT_COUNT) AT_PORT_TABLE[in.at_port].echo = in.echo;
      break;
    case 'V':
      in.verbose = static_cast<uint8_t>(v);
      break;
    default:
      in.quiet = static_cast<uint8_t>(v);
      break;
  }
  *res = kOk;
  return true;
}

bool s_command(YMRA_ATP_INSTANCE &in, const char *p, const char *end, LocalResult *res) {
  uint32_t reg = 0;
  if (!read_number(p, end, &reg)) return false;
  const SRegister *r = nullptr;
  for (const SRegister &s : kSRegisters)
    if (s.number == reg) r = &s;
  if (!r) return false;  // other registers are the modem's
  if (p < end && *p == '?' && p + 1 == end) {
    char text[8];
    std::snprintf(text, sizeof text, "%03u", static_cast<unsigned>(in.*(r->field)));
    write_info(in, text);
    *res = kOk;
    return true;
  }
  // An empty value is refused like a bad one: S3 or S4 at 0 would leave
  // the host a port that never ends a line.
  uint32_t v = 0;
  if (p >= end || *p != '=' || (++p, !read_number(p, end, &v)) || p != end || v > r->max) {
    *res = kError;
    return true;
  }
  in.*(r->field) = static_cast<uint8_t>(v);
  *res = kOk;
  return true;
}

}  // namespace

bool run_basic(YMRA_ATP_INSTANCE &in, const char *cmd, uint32_t len, LocalResult *res) {
  if (!len) return false;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(cmd[0])));
  const char *p = cmd + 1;
  const char *end = cmd + len;
  if (letter == 'E' || letter == 'V' || letter == 'Q') return flag_command(in, letter, p, end, res);
  if (letter == 'S') return s_command(in, p, end, res);
  return false;
}

bool run_extended_local(YMRA_ATP_INSTANCE &in, const char *name, uint32_t name_len,
                        const ymra_atp_request_t &req, LocalResult *res) {
  if (name_len != 5 || strncasecmp(name, "+CMEE", 5) != 0) return false;
  switch (req.type) {
    case YMRA_ATP_CMD_READ: {
      char text[16];
      std::snprintf(text, sizeof text, "+CMEE: %u", static_cast<unsigned>(in.cmee));
      write_info(in, text);
      *res = kOk;
      return true;
    }
    case YMRA_ATP_CMD_TEST:
      write_info(in, "+CMEE: (0-2)");
      *res = kOk;
      return true;
    case YMRA_ATP_CMD_EXEC:
    case YMRA_ATP_CMD_NOPAR:
      in.cmee = 0;
      *res = kOk;
      return true;
    default:
      break;
  }
  const char *v = req.count == 1 ? req.params[0] : "";
  if (req.count != 1 || std::strlen(v) != 1 || v[0] < '0' || v[0] > '2') {
    *res = LocalResult{YMRA_ATP_RESULT_CME, 4};
    return true;
  }
  in.cmee = static_cast<uint8_t>(v[0] - '0');
  *res = kOk;
  return true;
}

}  // namespace atp
