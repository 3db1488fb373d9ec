// The commands of lwm2mtest (lwm2mtest.h), run on the service's task. The
// task acts as an agent task: load gives it the agent's slot (agent id,
// customisation, folder, configuration record) and builds the agent's
// client from its working tree; the other commands work on that client.
#include <cstdio>
#include <cstring>

#include "diagpkt_wire.h"
#include "lwm2mtest.h"
#include "lwm2mtest_internal.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_init.h"

namespace lwm2mtest {

namespace {

using diag_wire::Out;
using diag_wire::rd16;
using diag_wire::rd32;

constexpr char kLwm2mSrc[] = "lwm2mtest";

bool g_table_ready;
bool g_loaded;

uint32_t load(const uint8_t *in, uint8_t *out) {
  char code[5] = {};
  std::memcpy(code, in, 4);
  int32_t rc = ostrel_lwm2m_get_carrier_index(code) < LWM2M_CARRIER_COUNT ? 0 : LWM2M_BAD_ARGS;
  if (rc == 0 && !g_table_ready) {
    initTaskTable();
    g_table_ready = true;
  }
  LwM2MAppConfig *cfg = nullptr;
  char ini[LWM2M_PATH_BYTES], dir[LWM2M_PATH_BYTES];
  if (rc == 0) {
    setCurrentCustId(code);
    if (setTaskCustomizationIDForTask(0, code) != 0 || setTaskDirPath(0, 1) != 0 || setTaskState(0, 2) != 0 ||
        setTaskStatus(0, 2) != 0 || !(cfg = ostrel_lwm2m_appconfig_get()) ||
        ostrel_lwm2m_appconfig_ini_path(code, ini, sizeof ini) != 0)
      rc = LWM2M_ERR;
  }
  uint32_t wd = LWM2M_WD_NONE;
  if (rc == 0) {
    ostrel_lwm2m_appconfig_load(cfg->configBlock, ini);
    ostrel_lwm2m_appconfig_set_name(ini);
    setTaskAgentId(0, int32_t(lwm2m_block_get_u32(cfg->configBlock, LWM2M_BLOCK_AGENT_ID)));
    std::snprintf(dir, sizeof dir, "%s/%s", LWM2M_ROOT_DIR, code);
    wd = ostrel_lwm2m_cc_get_working_dir(dir);
    g_loaded = true;
  }
  LWM2M_INFO("load %s: %d", code, (int)rc);
  Out o(out);
  o.i32(rc);
  o.i32(cfg ? int32_t(lwm2m_block_get_u32(cfg->configBlock, LWM2M_BLOCK_AGENT_ID)) : -1);
  o.u32(cfg ? lwm2m_block_get_u32(cfg->configBlock, LWM2M_BLOCK_CUSTOM_MODE) : 0);
  o.u32(wd);
  o.u32(0);
  o.u32(0);
  return 24;
}

uint32_t cc(bool set, const uint8_t *in, uint8_t *out) {
  const uint32_t agent = uint32_t(ostrel_lwm2m_get_agent_id(0));
  uint32_t value = set ? rd32(in + 4) : 0;
  const int32_t rc = !g_loaded ? LWM2MTEST_NOT_LOADED
                     : set     ? ostrel_lwm2m_cc_set_param(agent, rd32(in), value)
                               : ostrel_lwm2m_cc_get_param(agent, rd32(in), &value);
  Out o(out);
  o.i32(rc);
  if (set) return 4;
  o.u32(value);
  return 8;
}

uint32_t not_loaded(uint8_t *out) {
  Out(out).i32(LWM2MTEST_NOT_LOADED);
  return 4;
}

}  // namespace

int32_t fixed_length(uint16_t cmd) {
  switch (cmd) {
    case LWM2MTEST_LOAD: return 4;
    case LWM2MTEST_REQ: return -1;
    case LWM2MTEST_SAVE:
    case LWM2MTEST_TREE: return 0;
    case LWM2MTEST_CC_GET: return 4;
    case LWM2MTEST_CC_SET: return 8;
    default: return 0;
  }
}

uint32_t run(uint16_t cmd, const uint8_t *in, uint32_t in_len, uint8_t *out) {
  (void)in_len;
  switch (cmd) {
    case LWM2MTEST_LOAD: return load(in, out);
    case LWM2MTEST_CC_GET: return cc(false, in, out);
    case LWM2MTEST_CC_SET: return cc(true, in, out);
    default: return not_loaded(out);
  }
}

}  // namespace lwm2mtest
