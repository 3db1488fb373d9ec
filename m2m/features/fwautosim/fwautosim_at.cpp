// #FWAUTOSIM (fwautosim.h): read, test and set forms on the feature's own AT
// task. The set form takes exactly one single-digit parameter below 2 and
// is checked before the modem is asked. A read whose modem answer does not
// come (the channel down, the modem refusing or gone) ends with ERROR 4: a
// value the module does not know is not reported as 0.
#include <cstdio>
#include <cstring>

#include "fwautosim.h"
#include "zelt_boot.h"

namespace {

constexpr int32_t kErrorNumber = 4;

atptask_handle_t g_task = nullptr;
YMRA_FWAUTOSIM_HANDLE g_handle = nullptr;
uint8_t g_value = 0;  // the last value set
// The AT task is a thread of one boot's kernel: a later boot makes its own.
// The handle is taken once the boot's internal AT channel is up: a handle
// kept from the last boot would skip bringing up this boot's channel.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_task = nullptr;
  g_handle = nullptr;
  g_value = 0;
});

void error(ymra_atp_handle_t h, uint8_t i) { ymra_atp_release(h, i, YMRA_ATP_RESULT_CME, kErrorNumber, nullptr); }
void ok(ymra_atp_handle_t h, uint8_t i) { ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr); }

bool handle() { return g_handle || ymra_sim_fwautosim_init(&g_handle) == 1; }

void at_fwautosim(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  if (ymra_atp_get_input_data(h, i, &r) != 1 || !r) return error(h, i);
  switch (r->type) {
    case YMRA_ATP_CMD_TEST:
      ymra_atp_msgout(h, i, "#FWAUTOSIM: (0,1)");
      return ok(h, i);
    case YMRA_ATP_CMD_READ: {
      uint8_t v = 0;
      if (!handle() || ymra_sim_fwautosim_get(g_handle, &v) != 1) return error(h, i);
      char line[24];
      std::snprintf(line, sizeof line, "#FWAUTOSIM: %d", v);
      ymra_atp_msgout(h, i, line);
      return ok(h, i);
    }
    case YMRA_ATP_CMD_SET: {
      if (r->count != 1 || !r->params[0] || std::strlen(r->params[0]) != 1) return error(h, i);
      const char c = r->params[0][0];
      if (c != '0' && c != '1') return error(h, i);
      g_value = (uint8_t)(c - '0');
      if (!handle() || ymra_sim_fwautosim_set(g_handle, g_value) != 1) return error(h, i);
      return ok(h, i);
    }
    default: return error(h, i);
  }
}

}  // namespace

extern "C" int32_t ymra_fwautosim_api_register(void);

extern "C" void fwautosim_init(ymra_atp_handle_t h) {
  ymra_fwautosim_api_register();
  if (!g_task && atptask_init(&g_task, 0, 0) != 1) {
    g_task = nullptr;
    return;
  }
  atptask_register(h, "#FWAUTOSIM", 0, at_fwautosim, nullptr, g_task);
}
