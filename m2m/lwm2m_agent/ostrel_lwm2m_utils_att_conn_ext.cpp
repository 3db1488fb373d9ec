// The APN fallback of the connectivity extension (ostrel_lwm2m_att_conn_ext.h).
#include "ostrel_lwm2m_att_conn_ext.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_connectivity.h"
#include "ostrel_lwm2m_os.h"
#include "ostrel_lwm2m_utils.h"
#include "ymra_fs.h"
#include "ymra_os.h"

namespace {

// Chooses which PDP context an agent should try next, alternating between a primary APN class and
// one fallback context. Init allocates the state and fills it from an optional per-carrier file.
// The caller then polls update, which tells it whether to activate now and which APN to use, while
// the state carries the phase (0 primary, 1 fallback, 2 back-off), the attempts made in that phase
// and the time of the last counted attempt. Reset returns to phase 0 but keeps the loaded
// settings, and deinit ends the state's life.
constexpr char kLwm2mSrc[] = "ostrel_lwm2m_utils_att_conn_ext";
constexpr size_t kLineChars = 255;

uint64_t now_ms() {
  uint64_t t = 0;
  ostrel_lwm2m_utils_os_get_ms_timestamp(&t);
  return t;
}

// Decimal digits only (at least one) within 32 bits.
bool digits(const char *v, uint32_t *out) {
  if (!*v) return false;
  uint64_t n = 0;
  for (const char *p = v; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + uint64_t(*p - '0');
    if (n > 0xFFFFFFFFull) return false;
  }
  *out = uint32_t(n);
  return true;
}

// "key = value" at the line's start: the value up to the first blank or
// line end into out; false when the line is not that key's.
bool key_value(const char *line, const char *key, char *out, size_t room) {
  // The character after the key and its blanks must be '=', so a longer key that merely begins
  // with this one is not taken for it. On false, out is left as it was.
  const size_t k = std::strlen(key);
  if (std::strncmp(line, key, k) != 0) return false;
  const char *p = line + k;
  while (*p == ' ' || *p == '\t') p++;
  if (*p != '=') return false;
  p++;
  while (*p == ' ' || *p == '\t') p++;
  // One byte of out is kept for the terminator, so a longer value is cut to room - 1 characters.
  // The value ends at the first blank, so lists must be written without spaces: "MCCMNClist =
  // 310:410, 311:180" yields only "310:410,".
  size_t n = 0;
  while (p[n] && p[n] != ' ' && p[n] != '\t' && p[n] != '\r' && p[n] != '\n' && n + 1 < room) n++;
  std::memcpy(out, p, n);
  out[n] = 0;
  return true;
}

// One piece "mcc:mnc" read as two decimal numbers; false when not.
bool pair_of(const char *piece, unsigned long *mcc, unsigned long *mnc) {
  if (!std::isdigit(static_cast<unsigned char>(piece[0]))) return false;
  char *end = nullptr;
  *mcc = std::strtoul(piece, &end, 10);
  if (*end != ':' || !std::isdigit(static_cast<unsigned char>(end[1]))) return false;
  *mnc = std::strtoul(end + 1, &end, 10);
  return true;
}

}  // namespace

extern "C" {

int ostrel_lwm2m_att_conn_ext_is_waiting(const LwM2MAttConnExtState *state, int32_t seconds) {
  if (!state || seconds < 1) return 0;
  const uint64_t now = now_ms();
  // A last attempt at or after the current time, as when the clock was set back, counts as no time
  // elapsed, so the wait goes on instead of the unsigned subtraction wrapping to a huge value.
  // With 30 seconds, 29999 ms still waits and 30000 ms does not.
  const uint64_t elapsed = state->lastAttempt < now ? now - state->lastAttempt : 0;
  return elapsed < uint64_t(seconds) * 1000u ? 1 : 0;
}

// Both numbers are compared by value, so "310:026" matches mcc 310 with mnc 26. On failure *match
// keeps its old value.
int32_t ostrel_lwm2m_att_conn_ext_match_operator(LwM2MAttConnExtState *, uint32_t, uint16_t, const char *networks,
                                                 uint8_t *match) {
  if (!networks || !match) return -2;
  uint16_t mcc = 0, mnc = 0;
  const bool got_mcc = ostrel_lwm2m_utils_get_mcc(&mcc) == 0;
  const bool got_mnc = ostrel_lwm2m_utils_get_mnc(&mnc) == 0;
  // An unreadable operator is logged but does not fail the call: "ALL" and "NONE" can still be
  // decided, and load can still check a list's syntax before the modem has an operator.
  if (!got_mcc || !got_mnc) {
    LWM2M_ERROR("Failed to get mcc:mnc from the system");
    if (!got_mcc) mcc = 0;
    if (!got_mnc) mnc = 0;
  }
  if (std::strcmp(networks, "ALL") == 0) {
    *match = 1;
    return 0;
  }
  if (std::strcmp(networks, "NONE") == 0) {
    *match = 0;
    return 0;
  }
  // The list is cut at its commas in place, so the work is done on a copy.
  char *copy = ostrel_lwm2m_utils_strdup(networks);
  if (!copy) return -1;
  int32_t rc = 0;
  uint8_t found = 0;
  size_t pieces = 0;
  // The walk goes on after a match, so a malformed piece later in the list still fails the whole
  // list. Empty pieces are skipped: "310:410,,311:180" holds two operators, while "," holds none
  // and is refused below.
  for (char *p = copy; rc == 0 && p;) {
    char *comma = std::strchr(p, ',');
    if (comma) *comma = 0;
    if (*p) {
      pieces++;
      unsigned long a = 0, b = 0;
      if (!pair_of(p, &a, &b)) {
        LWM2M_ERROR("Unrecognized format %s", p);
        rc = -1;
      } else if (a == mcc && b == mnc) {
        found = 1;
      }
    }
    p = comma ? comma + 1 : nullptr;
  }
  ymra_os_free(copy);
  if (rc == 0 && pieces == 0) rc = -1;
  if (rc != 0) {
    LWM2M_ERROR("Failed to parse mcc mnc list (error code %d)", (int)rc);
    return rc;
  }
  *match = found;
  return 0;
}

int32_t ostrel_lwm2m_att_conn_ext_load(LwM2MAttConnExtState *state, uint32_t agent, uint16_t instance, uint8_t apnClass) {
  if (!state || ostrel_lwm2m_cc_check_task(agent, 0) != 1) return -2;
  const char *code = ostrel_lwm2m_get_carrier_name(agent);
  if (!code) {
    LWM2M_ERROR("Invalid agentId string conversion");
    return -1;
  }
  char path[LWM2M_PATH_BYTES + 1];
  const int n = std::snprintf(path, sizeof path, "%s/%s/%s/%s_%d_%d", LWM2M_ROOT_DIR, code, "config",
                              "att_conn_ext_config", (int)instance, (int)apnClass);
  if (n < 0 || size_t(n) >= LWM2M_PATH_BYTES) return -1;
  // The file is optional, and -5 lets init tell a missing file from a bad one.
  if (ostrel_lwm2m_utils_files_exists(path) != 0) return -5;
  YMRA_FS_FILE *f = ymra_fs_fopen(path, "r");
  if (!f) {
    LWM2M_ERROR("Failed to open %s", path);
    return -1;
  }
  int32_t rc = 0;
  char line[kLineChars + 1], value[kLineChars + 1];
  // A bad value sets rc but reading continues, so one pass logs each bad line. Settings from good
  // lines are already stored by then, which is why init discards the state on failure.
  while (ymra_fs_fgets(line, sizeof line, f)) {
    if (line[0] == 0 || line[0] == '\r' || line[0] == '\n' || line[0] == '#' || line[0] == ';') continue;
    uint32_t number = 0;
    if (key_value(line, "MCCMNClist", value, sizeof value)) {
      uint8_t match = 0;
      // Only the syntax matters here. The match result is dropped, because the operator may change
      // before update asks again.
      if (ostrel_lwm2m_att_conn_ext_match_operator(state, agent, instance, value, &match) == 0) {
        char *copy = ostrel_lwm2m_utils_strdup(value);
        if (!copy) {
          LWM2M_ERROR("Allocation Error");
          rc = -1;
        } else {
          // The old list is released only once the copy exists, so a failed allocation leaves the
          // previous one in place.
          ymra_os_free(state->networks);
          state->networks = copy;
        }
      } else {
        LWM2M_ERROR("%s: failed to readvalue from key MCCMNClist", path);
        rc = -1;
      }
    } else if (key_value(line, "fallbackAPNcid", value, sizeof value)) {
      // The cid must fit a byte: 255 is accepted, 256 refused. A cid of 0 turns the fallback off
      // in update.
      if (digits(value, &number) && number <= 0xFF) state->fallbackCid = uint8_t(number);
      else {
        LWM2M_ERROR("%s: failed to readvalue from key fallbackAPNcid", path);
        rc = -1;
      }
    } else if (key_value(line, "fallbackAPNretries", value, sizeof value)) {
      if (digits(value, &number)) state->fallbackAttempts = number;
      else {
        LWM2M_ERROR("%s: failed to read value from key fallbackAPNretries", path);
        rc = -1;
      }
    } else {
      Lwm2mUtil_StripCRLF(line);
      LWM2M_INFO("%s: unrecognized line: %s", path, line);
    }
  }
  if (ymra_fs_fclose(f) != 0) LWM2M_INFO("Failed to close file %s", path);
  if (rc != 0) LWM2M_ERROR("Failed to load the file (error code %d)", (int)rc);
  return rc;
}

int32_t ostrel_lwm2m_att_conn_ext_init(LwM2MAttConnExtState **out, uint32_t agent, uint16_t instance, uint8_t apnClass) {
  int32_t rc = 0;
  if (!out) {
    rc = -2;
  } else if (auto *s = static_cast<LwM2MAttConnExtState *>(ymra_os_calloc(sizeof(LwM2MAttConnExtState))); !s) {
    *out = nullptr;
    LWM2M_ERROR("Failed to allocate memory");
    rc = -1;
  } else {
    s->primaryApn = apnClass;
    // With no file these defaults stay: one fallback attempt, but fallbackCid 0 from the zeroed
    // allocation, so update keeps answering the primary APN.
    s->fallbackAttempts = 1;
    *out = s;
    const int32_t loaded = ostrel_lwm2m_att_conn_ext_load(s, agent, instance, apnClass);
    if (loaded != 0 && loaded != -5) {
      *out = nullptr;
      ymra_os_free(s->networks);
      ymra_os_free(s);
      LWM2M_ERROR("Failed to load info from file");
      rc = -2;
    }
  }
  if (rc != 0) LWM2M_ERROR("Failed initialization (error code %d)", (int)rc);
  return rc;
}

// The phases are tested in sequence rather than as alternatives, so a phase that has used up its
// attempts hands over to the next within the same call. With primaryAttempts 3, one fallback
// attempt and pause 60, the primary is answered three times 60 s apart, the next due call answers
// the fallback, and the due call after that enters back-off.
int32_t ostrel_lwm2m_att_conn_ext_update(LwM2MAttConnExtState *state, uint32_t agent, uint16_t instance,
                                         int32_t primaryAttempts, int32_t pause, int32_t backoff, uint8_t *apn,
                                         uint8_t *activate) {
  int32_t rc = 0;
  auto answer = [&](uint8_t a, uint8_t x) {
    *activate = a;
    *apn = x;
    return 0;
  };
  if (!state || !apn || !activate || primaryAttempts < 0 || pause < 0 || backoff < 0) {
    rc = -2;
  } else {
    if (state->phase == 0) {
      if (ostrel_lwm2m_att_conn_ext_is_waiting(state, pause)) return answer(0, state->primaryApn);
      uint8_t match = 0;
      // Without a usable fallback for the current operator, the primary is requested without
      // counting the attempt or stamping its time.
      if (state->fallbackCid == 0 || !state->networks ||
          ostrel_lwm2m_att_conn_ext_match_operator(state, agent, instance, state->networks, &match) != 0 || !match)
        return answer(1, state->primaryApn);
      if (state->attempts < uint32_t(primaryAttempts)) {
        state->lastAttempt = now_ms();
        state->attempts++;
        return answer(1, state->primaryApn);
      }
      state->attempts = 0;
      state->phase = 1;
      if (primaryAttempts >= 1)
        LWM2M_INFO("Failed to enable APN %d after %d retries. Fallback to APN %d", (int)state->primaryApn,
                   (int)primaryAttempts, (int)state->fallbackCid);
    }
    if (state->phase == 1) {
      if (ostrel_lwm2m_att_conn_ext_is_waiting(state, pause)) return answer(0, state->fallbackCid);
      if (state->attempts < state->fallbackAttempts) {
        state->lastAttempt = now_ms();
        state->attempts++;
        return answer(1, state->fallbackCid);
      }
      state->attempts = 0;
      state->phase = 2;
      LWM2M_INFO("Failed to enable fallback APN %d after %d retries. Entering back-off period (%d s)",
                 (int)state->fallbackCid, (int)state->fallbackAttempts, (int)backoff);
    }
    if (state->phase == 2) {
      // The back-off runs from the last fallback attempt, not from entry into this phase. When it
      // ends, this call still answers "do not activate", and the next one starts again in phase 0.
      if (ostrel_lwm2m_att_conn_ext_is_waiting(state, backoff)) return answer(0, state->primaryApn);
      state->phase = 0;
      state->lastAttempt = 0;
      LWM2M_INFO("Back-off period completed.");
      return answer(0, state->primaryApn);
    }
    // Reached only when phase holds a value other than 0, 1 or 2. reset brings such a state back
    // to 0.
    rc = -1;
  }
  LWM2M_ERROR("Failed to update state (error code %d)", (int)rc);
  return rc;
}

int32_t ostrel_lwm2m_att_conn_ext_reset(LwM2MAttConnExtState *state) {
  if (!state) {
    LWM2M_ERROR("Failed to reset state (error code %d)", -2);
    return -2;
  }
  state->phase = 0;
  state->attempts = 0;
  state->lastAttempt = 0;
  return 0;
}

int32_t ostrel_lwm2m_att_conn_ext_deinit(LwM2MAttConnExtState *state) {
  if (!state) {
    LWM2M_ERROR("Failed de-initialization (error code %d)", -2);
    return -2;
  }
  // The list goes first, since it is reachable only through the state.
  ymra_os_free(state->networks);
  ymra_os_free(state);
  return 0;
}

}  // extern "C"
