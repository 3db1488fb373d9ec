// The virtual SIM's AT commands #VSIMVER, #VSIMSTAT and #VSIMDORMANT
// (ymra_sim.h), registered on the AT task of the application commands;
// every handler ends its command with one final result. #VSIMSTAT and
// #VSIMDORMANT=<n> wait for the SimOs application (up to about 18 s while
// it starts), holding that AT task meanwhile.
#include <cstdio>
#include <cstring>

#include "hw/hw.h"
#include "ymra_sim_internal.h"

using namespace ymra_sim;

namespace {

constexpr int32_t kCmeInUse = 3, kCmeMalformed = 36, kCmeWrong = 277, kCmeNoMarker = 811;
constexpr int32_t kVersionMax = 67;
constexpr uint32_t kPersoErrShown = 40;
constexpr uint32_t kRebootDelayMs = 500;
constexpr uint8_t kLastDirInstance = 2;

void ok(ymra_atp_handle_t h, uint8_t i) { ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr); }
void error(ymra_atp_handle_t h, uint8_t i) { ymra_atp_release(h, i, YMRA_ATP_RESULT_ERROR, -1, nullptr); }
void cme(ymra_atp_handle_t h, uint8_t i, int32_t code) { ymra_atp_release(h, i, YMRA_ATP_RESULT_CME, code, nullptr); }

ymra_atp_request_t *input(ymra_atp_handle_t h, uint8_t i, const char *who) {
  ymra_atp_request_t *req = nullptr;
  if (ymra_atp_get_input_data(h, i, &req) != 1 || !req) {
    SIM_TRACE("%s ERROR ymra_atp_get_input_data", who);
    return nullptr;
  }
  return req;
}

bool is_exec(const ymra_atp_request_t *r) { return r->type == YMRA_ATP_CMD_EXEC; }

void vsimver_callback(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = input(h, i, "vsimver_callback");
  if (!r) return error(h, i);
  if (r->type == YMRA_ATP_CMD_TEST) return ok(h, i);
  if (!is_exec(r)) return error(h, i);
  if (ymra_vsim_get_simos_state() != YMRA_VSIM_READY) {
    SIM_TRACE("vsim status not started");
    return error(h, i);
  }
  const int32_t size = file_size(kVersionFile);
  if (size < 0) {
    SIM_TRACE("file mkOsVersion not available");
    return error(h, i);
  }
  if (size >= kVersionMax) {
    SIM_TRACE("VSIM_VERSION_FILE ERROR ver_size=%d", (int)size);
    return error(h, i);
  }
  char ver[kVersionMax] = {};
  if (read_file(kVersionFile, ver, static_cast<uint32_t>(size)) != size) {
    SIM_TRACE("VSIM_VERSION_FILE read ERROR");
    return error(h, i);
  }
  char line[kVersionMax + 16];
  std::snprintf(line, sizeof line, "#VSIMVER: \"%s\"", ver);
  if (ymra_atp_msgout(h, i, line) != 1) {
    SIM_TRACE("VSIM_VERSION_FILE ymra_atp_msgout ERROR");
    return error(h, i);
  }
  ok(h, i);
}

int status_of(uint8_t simos) {
  const bool image = file_exists(kSimosImage), corrupted = file_exists(kCorruptedFile);
  switch (simos) {
    case YMRA_VSIM_STARTING: return image ? 1 : 0;
    case YMRA_VSIM_READY: return 2;
    case YMRA_VSIM_START_FAILED: return corrupted ? 4 : image ? 1 : 5;
    case YMRA_VSIM_NO_IMAGE: return corrupted ? 4 : 0;
    case YMRA_VSIM_NOT_AVAILABLE: return image ? 3 : 0;
    case YMRA_VSIM_DORMANT: return image ? 1 : 0;
    case YMRA_VSIM_NOT_READY: return 6;
    default: return -1;
  }
}

void vsimstat_callback(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = input(h, i, "vsimstat_callback");
  if (!r) return error(h, i);
  if (r->type == YMRA_ATP_CMD_TEST) return ok(h, i);
  if (!is_exec(r)) return error(h, i);
  const int status = ymra_vsim_wait_ready() == 1 ? 2 : status_of(ymra_vsim_get_simos_state());
  int perso = 0;
  if (ymra_vsim_get_perso_flag()) perso = 1;
  else if (file_exists(kPersoErrFile)) perso = 2;
  else if (file_exists(kPersoFile)) perso = 1;
  if (status < 0 || status > 6) return error(h, i);
  char line[96];
  if (perso == 2) {
    char text[kPersoErrShown + 1] = {};
    const int32_t n = read_file(kPersoErrFile, text, kPersoErrShown);
    if (n < 0) {
      SIM_TRACE("fopen fail");
      return error(h, i);
    }
    std::snprintf(line, sizeof line, "#VSIMSTAT: %d,%d,%d,%s", status, 0, perso, text);
  } else {
    std::snprintf(line, sizeof line, "#VSIMSTAT: %d,%d,%d,0", status, 0, perso);
  }
  if (ymra_atp_msgout(h, i, line) != 1) {
    SIM_TRACE("vsimstat_callback ymra_atp_msgout ERROR ");
    return error(h, i);
  }
  ok(h, i);
}

}  // namespace

extern "C" int write_dormant_file(int value) {
  if (value != 0 && value != 1) {
    SIM_TRACE("write_dormant_file wrong Value");
    return -2;
  }
  if (file_exists(kDormantFile)) {
    SIM_TRACE("write_dormant_file VSIM_DORMANT already Present");
    return 0;
  }
  if (value == 0) {
    uint8_t sel = 0xFF;
    if (ymra_vsim_get_status(&sel) != 1 || sel != 0) {
      SIM_TRACE("write_dormant_file VSIM_DORMANT Can't be set: VSIM in use");
      return -3;
    }
  }
  if (vsim_write_byte_file(kDormantFile, static_cast<uint8_t>(value)) < 0) {
    SIM_TRACE("write_dormant_file ymra_fs_fopen Error");
    return -1;
  }
  return value;
}

namespace {

int32_t dormant_cme(int rc) { return rc == -3 ? kCmeInUse : rc == -2 ? kCmeWrong : kCmeNoMarker; }

void set_vsim_dormant(ymra_atp_handle_t h, uint8_t i, const ymra_atp_request_t *r) {
  if (!r->params) {
    SIM_TRACE("VSIMDORMANT atpParam NULL");
    return error(h, i);
  }
  if (r->count != 1) {
    SIM_TRACE("set_vsim_dormant Wrong itemNum %d", r->count);
    return cme(h, i, kCmeWrong);
  }
  const char *p = r->params[0] ? r->params[0] : "";
  char v[8] = {};
  size_t n = 0;
  for (; *p && n < sizeof v - 1; p++)
    if (*p != '"') v[n++] = *p;
  if (n != 1 || v[0] < '0' || v[0] > '9' || *p) {
    SIM_TRACE("set_vsim_dormant param WRONG: %s", r->params[0] ? r->params[0] : "");
    return cme(h, i, kCmeMalformed);
  }
  const int value = v[0] - '0';
  if (value > 1) {
    SIM_TRACE("set_vsim_dormant param  NOT 0 or 1 val: %d", value);
    return cme(h, i, kCmeWrong);
  }
  const bool ready = ymra_vsim_wait_ready() == 1;
  if (ready) SIM_TRACE("set_vsim_dormant VSIM is working");
  const int rc = write_dormant_file(value);
  if (rc < 0) {
    SIM_TRACE("set_vsim_dormant write_dormant_file ERROR");
    return cme(h, i, dormant_cme(rc));
  }
  ok(h, i);
  if (ready && value == 1) {
    SIM_TRACE("set_vsim_dormant VSIM alive val %d >>reboot", value);
    zelt_sleep_timetick_nondeferrable(hw::ms_to_ticks(kRebootDelayMs));
    restart("dormant");
  }
}

void vsimdormant_callback(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = input(h, i, "vsimdormant_callback");
  if (!r) return error(h, i);
  switch (r->type) {
    case YMRA_ATP_CMD_SET: return set_vsim_dormant(h, i, r);
    case YMRA_ATP_CMD_READ:
      if (i > kLastDirInstance) {
        SIM_TRACE("get_current_dir: invalid atInstance");
        return error(h, i);
      }
      ymra_atp_msgout(h, i, file_exists(kDormantFile) ? "#VSIMDORMANT: SET" : "#VSIMDORMANT: NOT SET");
      return ok(h, i);
    case YMRA_ATP_CMD_TEST: return ok(h, i);
    case YMRA_ATP_CMD_EXEC: {
      const int rc = write_dormant_file(0);
      if (rc < 0) return cme(h, i, dormant_cme(rc));
      return ok(h, i);
    }
    default: return error(h, i);
  }
}

}  // namespace

extern "C" int atvsim_register(ymra_atp_handle_t h, atptask_handle_t task, uint32_t flags) {
  if (!h || !task) {
    SIM_TRACE("invalid arg");
    return -1;
  }
  int ok = 1;
  if (atptask_register(h, "#VSIMVER", flags, vsimver_callback, nullptr, task) != 1) {
    SIM_TRACE("Error registering VSIMVER");
    ok = 0;
  }
  if (atptask_register(h, "#VSIMSTAT", flags, vsimstat_callback, nullptr, task) != 1) {
    SIM_TRACE("Error registering VSIMSTAT");
    ok = 0;
  }
  if (atptask_register(h, "#VSIMDORMANT", flags, vsimdormant_callback, nullptr, task) != 1) {
    SIM_TRACE("Error registering CMD_AT_VSIMDORMANT");
    ok = 0;
  }
  return ok;
}
