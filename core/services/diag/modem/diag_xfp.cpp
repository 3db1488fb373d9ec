// The modem side of file programming (diag_xfp.h): canned requests, the
// answers each state expects, the result codes and status texts.
#include "diag_xfp.h"

#include <atomic>
#include <cstring>

#include "hw/hw.h"
#include "zelt.h"

namespace {

using Lock = zelt_pimutex_guard;

enum State : uint8_t {
  kIdle = 0, kImage, kSwitch, kMode, kReady, kOpen, kWrite, kClose, kCloseSave, kSave, kUnlink, kRebuild
};

constexpr uint8_t kBadCmd = 0x13, kFs = 0x4B, kFsSubsys = 0x13, kOwn = 0x80, kOwnSubsys = 0x37, kModeCmd = 0x29;
constexpr uint16_t kFsOpen = 2, kFsClose = 3, kFsWrite = 5, kFsUnlink = 8, kFsSync = 0x30;
constexpr uint16_t kOwnImage = 6, kOwnSwitch = 4, kOwnSave = 11, kOwnRebuild = 12;
constexpr uint32_t kOwnStatusAt = 12;
constexpr int32_t kNoEnt = 2;
constexpr uint64_t kPauseMs = 2;
constexpr uint64_t kRebootPauseMs = 100;

const uint8_t kModeOffline[] = {kModeCmd, 0x01, 0x00};
const uint8_t kGetImage[12] = {kOwn, kOwnSubsys, kOwnImage, 0};
const uint8_t kSwitchImage[14] = {kOwn, kOwnSubsys, kOwnSwitch, 0};
const uint8_t kOpenReq[] = {kFs, kFsSubsys, kFsOpen, 0, 0x65, 0x02, 0, 0, 0x24, 0x01, 0, 0, 'G', 'I', 'A', 'X', 0};
const uint8_t kUnlinkReq[] = {kFs, kFsSubsys, kFsUnlink, 0, 'G', 'I', 'A', 'X', 0};
const uint8_t kSyncReq[] = {kFs, kFsSubsys, kFsSync, 0, 0, 0, 'G', 'I', 'A', 'X', 0};

struct Machine {
  uint8_t state = kIdle;
  uint32_t retries = XFP_IMAGE_RETRIES;
  int32_t fd = 0;
  uint8_t write_req[8192];
  uint16_t write_len = 0;  // 0: no block ready
  uint8_t selector = 0;
  bool unlink_allowed = false;
  bool option_given = false;
  uint8_t option = 0;
  bool synced = false;  // state 10: the unlink answered, the sync sent
  diag_xfp_hooks hooks{};
  uint8_t status[XFP_STATUS_BYTES] = {};
} g;

zelt_lazy_pimutex g_m;

uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
int32_t rd32(const uint8_t *p) { return (int32_t)((uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24); }

void pause_ms(uint64_t ms) { zelt_sleep_timetick(ms * hw::kCounterTicksPerMs); }

void show(const char *text) { diag_xfp_status(text, (uint32_t)std::strlen(text), 1); }
void diag_xfp_send_result(uint8_t code) {
  if (g.hooks.result) g.hooks.result(code);
}
void diag_xfp_send_request(const uint8_t *req, uint32_t len) {
  if (g.hooks.request) g.hooks.request(req, (uint16_t)len);
}

// A step that ends well: its text, back to state 4, its code.
void finish(const char *text, uint8_t code) {
  if (text) show(text);
  g.state = kReady;
  diag_xfp_send_result(code);
}

bool bad_cmd(const uint8_t *r, uint32_t n) { return n >= 1 && r[0] == kBadCmd; }
bool fs_answer(const uint8_t *r, uint32_t n, uint16_t cmd, uint32_t err_at) {
  return n >= err_at + 4 && r[0] == kFs && r[1] == kFsSubsys && rd16(r + 2) == cmd;
}
bool own_answer(const uint8_t *r, uint32_t n, uint16_t cmd) {
  return n > kOwnStatusAt && r[0] == kOwn && r[1] == kOwnSubsys && rd16(r + 2) == cmd;
}

void on_response(const uint8_t *r, uint32_t n) {
  switch (g.state) {
    case kImage:
      if (bad_cmd(r, n)) {
        show("GET_CEFS_ERR");
      } else if (own_answer(r, n, kOwnImage) && r[kOwnStatusAt] == 1) {
        show("CEFS_OK");
        g.state = kSwitch;
        diag_xfp_send_request(kSwitchImage, sizeof kSwitchImage);
      } else if (g.retries) {
        show("CEFS_retry");
        pause_ms(kPauseMs);
        g.retries--;
        diag_xfp_send_request(kGetImage, sizeof kGetImage);
      } else {
        show("NO_CEFS_ERR");
        diag_xfp_send_result(XFP_RC_NO_IMAGE);
      }
      break;
    case kSwitch:
      if (bad_cmd(r, n)) {
        show("G_FWSWTCH_ERR");
      } else if (own_answer(r, n, kOwnSwitch) && r[kOwnStatusAt] == 0) {
        char text[XFP_STATUS_TEXT_MAX + 1] = "G_FWSWTCH: ";
        text[11] = (char)('0' + (n > kOwnStatusAt + 1 ? r[kOwnStatusAt + 1] % 10 : 0));
        show(text);
        g.state = kMode;
        diag_xfp_send_request(kModeOffline, sizeof kModeOffline);
        diag_xfp_send_result(XFP_RC_SWITCHED);
      }
      break;
    case kMode:
      if (n >= 2 && r[0] == kModeCmd) {
        finish("Vexa_OFFLINE", XFP_RC_DONE);
      } else {
        show("CHNG_MODE_ERR");
        diag_xfp_send_result(XFP_RC_MODE_OR_WRITE_FAILED);
      }
      break;
    case kOpen:
      if (bad_cmd(r, n)) {
        show("BAD_CMD ");
      } else if (fs_answer(r, n, kFsOpen, 8)) {
        if (rd32(r + 8) == 0) {
          show("CNV_OPEND ");
          g.fd = rd32(r + 4);
          g.state = kReady;
        } else {
          show("CNV_OP_ER ");
          diag_xfp_send_result(XFP_RC_OPEN_FAILED);
        }
      } else {
        show("DATA_UNKNOWN ");
      }
      break;
    case kWrite:
      if (fs_answer(r, n, kFsWrite, 16) && rd32(r + 16) == 0) {
        finish(nullptr, XFP_RC_DONE);
      } else {
        diag_xfp_send_result(XFP_RC_MODE_OR_WRITE_FAILED);
      }
      break;
    case kClose:
      if (fs_answer(r, n, kFsClose, 4) && rd32(r + 4) == 0) {
        finish("CNV_CLOSED", XFP_RC_CLOSED);
      } else {
        diag_xfp_send_result(XFP_RC_CLOSE_FAILED);
      }
      break;
    case kCloseSave:
      if (!(fs_answer(r, n, kFsClose, 4) && rd32(r + 4) == 0)) {
        show("CNV_CL&SV_ERR");
        diag_xfp_send_result(XFP_RC_CLOSE_FAILED);
      } else if (g.selector < XFP_SELECTOR_FIRST || g.selector > XFP_SELECTOR_LAST) {
        show("CNV_IDX_ERR");
        diag_xfp_send_result(XFP_RC_INDEX_OR_STATE);
      } else {
        const uint8_t index = (uint8_t)(g.selector - XFP_SELECTOR_FIRST);
        char text[] = "CNV_IDX0";
        text[7] = (char)('0' + index);
        show(text);
        uint8_t save[18] = {kOwn, kOwnSubsys, kOwnSave, 0};
        save[12] = index;
        g.state = kSave;
        diag_xfp_send_request(save, sizeof save);
      }
      break;
    case kSave:
      if (bad_cmd(r, n)) {
        show("Vexa_BAD_CMD");
      } else if (own_answer(r, n, kOwnSave)) {
        if (r[kOwnStatusAt] == 0) {
          finish("CNV_SAVED", XFP_RC_DONE);
        } else {
          show("CNV_SAVE_ERR");
          diag_xfp_send_result(XFP_RC_SAVE_FAILED);
        }
      } else {
        show("Vexa_BAD_CMD_2");
      }
      break;
    case kUnlink:
      if (bad_cmd(r, n)) {
        show("CNV_UNLNK_ERR");
      } else if (!g.synced && fs_answer(r, n, kFsUnlink, 4)) {
        const int32_t e = rd32(r + 4);
        if (e == 0) {
          show("CNV_UNLINK_OK");
          pause_ms(kPauseMs);
          g.synced = true;
          diag_xfp_send_request(kSyncReq, sizeof kSyncReq);
        } else if (e == kNoEnt) {
          finish("CNV_NOT_EXIST", XFP_RC_DONE);
        } else {
          show("C_UNLK_ER ");
          diag_xfp_send_result(XFP_RC_UNLINK_FAILED);
        }
      } else if (g.synced && fs_answer(r, n, kFsSync, 6)) {
        g.synced = false;
        finish(rd32(r + 6) == 0 ? "SYNC_OK" : "SYNK_NTOK ", XFP_RC_DONE);
      } else {
        show("M_DATA_UNKNOW");
      }
      break;
    case kRebuild:
      if (bad_cmd(r, n)) {
        show("EFS_RBLD_ERR");
      } else if (own_answer(r, n, kOwnRebuild) && r[kOwnStatusAt] == 0) {
        show("EFS_RBLD_OK");
        diag_xfp_send_result(XFP_RC_DONE);
        pause_ms(kRebootPauseMs);
        show("SYS_REBOOT");
        pause_ms(kRebootPauseMs);
        g.state = kIdle;
        if (g.hooks.restart) g.hooks.restart();
      } else {
        diag_xfp_send_result(XFP_RC_REBUILD_FAILED);
      }
      break;
    default:
      break;  // nothing was asked: an answer out of turn is ignored
  }
}

}  // namespace

extern "C" {

void diag_xfp_init(void) { (void)g_m.get(); }

void diag_xfp_reset(void) {
  Lock l(g_m.get());
  g.state = kIdle;
  g.retries = XFP_IMAGE_RETRIES;
  g.fd = 0;
  g.write_len = 0;
  g.synced = false;
}

void diag_xfp_hooks_set(const diag_xfp_hooks *hooks) {
  Lock l(g_m.get());
  g.hooks = hooks ? *hooks : diag_xfp_hooks{};
}

void diag_xfp_set_write(const uint8_t *req, uint16_t len) {
  Lock l(g_m.get());
  g.write_len = req && len <= sizeof g.write_req ? len : 0;
  if (g.write_len) std::memcpy(g.write_req, req, len);
}

void diag_xfp_set_selector(uint8_t selector) {
  Lock l(g_m.get());
  g.selector = selector;
}

void diag_xfp_set_unlink_allowed(int allowed) {
  Lock l(g_m.get());
  g.unlink_allowed = allowed != 0;
}

void diag_xfp_set_rebuild_option(int given, uint8_t option) {
  Lock l(g_m.get());
  g.option_given = given != 0;
  g.option = option;
}

uint8_t diag_xfp_state(void) {
  Lock l(g_m.get());
  return g.state;
}

int32_t diag_xfp_fd(void) {
  Lock l(g_m.get());
  return g.fd;
}

void diag_xfp_status(const char *text, uint32_t length, int pad) {
  if (!g.hooks.display || !text) return;
  if (length > XFP_STATUS_TEXT_MAX) length = XFP_STATUS_TEXT_MAX;
  if (pad) std::memset(g.status, 0, sizeof g.status);
  std::memcpy(g.status, text, length);
  g.hooks.display(g.status);
}

void CEFS_retry(uint32_t event, const uint8_t *rsp, uint32_t len) {
  Lock l(g_m.get());
  switch (event) {
    case XFP_EV_GET_IMAGE:
      if (g.state != kIdle) return diag_xfp_send_result(XFP_RC_BAD_STATE);
      g.state = kImage;
      diag_xfp_send_request(kGetImage, sizeof kGetImage);
      break;
    case XFP_EV_OPEN:
      if (g.state != kReady) return diag_xfp_send_result(XFP_RC_BAD_STATE);
      g.state = kOpen;
      diag_xfp_send_request(kOpenReq, sizeof kOpenReq);
      break;
    case XFP_EV_WRITE:
      if (g.state != kReady) return diag_xfp_send_result(XFP_RC_CLOSE_FAILED);
      if (!g.write_len) return;  // no block ready yet
      g.state = kWrite;
      diag_xfp_send_request(g.write_req, g.write_len);
      g.write_len = 0;
      break;
    case XFP_EV_CLOSE:
    case XFP_EV_CLOSE_SAVE: {
      if (g.state != kReady) return diag_xfp_send_result(event == XFP_EV_CLOSE ? XFP_RC_BAD_STATE : XFP_RC_INDEX_OR_STATE);
      uint8_t close[8] = {kFs, kFsSubsys, kFsClose, 0};
      for (int i = 0; i < 4; i++) close[4 + i] = (uint8_t)((uint32_t)g.fd >> (8 * i));
      g.state = event == XFP_EV_CLOSE ? kClose : kCloseSave;
      diag_xfp_send_request(close, sizeof close);
      break;
    }
    case XFP_EV_UNLINK:
      if (g.state != kReady && !g.unlink_allowed) return diag_xfp_send_result(XFP_RC_OPEN_FAILED);
      g.state = kUnlink;
      g.synced = false;
      diag_xfp_send_request(kUnlinkReq, sizeof kUnlinkReq);
      break;
    case XFP_EV_REBUILD: {
      if (g.state != kReady) return diag_xfp_send_result(XFP_RC_INDEX_OR_STATE);
      uint8_t rebuild[13] = {kOwn, kOwnSubsys, kOwnRebuild, 0};
      if (g.option_given) rebuild[12] = g.option;
      g.state = kRebuild;
      diag_xfp_send_request(rebuild, sizeof rebuild);
      break;
    }
    case XFP_EV_RESPONSE:
      if (rsp && len) on_response(rsp, len);
      break;
    default:
      diag_xfp_send_result(XFP_RC_OPEN_FAILED);
      break;
  }
}

}  // extern "C"
