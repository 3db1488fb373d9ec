// Test commands of a feature module, shared by the AT engine's tests:
// "#TDATA" switches its instance to online data and echoes the host's
// bytes back until the escape, and a helper that registers one command
// on an AT task of its own.
#pragma once

#include <gtest/gtest.h>

#include "ymra_atp.h"

namespace attest {

inline void tdata(ymra_atp_handle_t h, uint8_t inst) { ymra_atp_change_input_mode(h, inst, YMRA_ATP_MODE_ONLINE); }

inline void tdata_delegation(ymra_atp_handle_t h, uint8_t inst, uint8_t ind, void *) {
  if (ind == YMRA_ATP_IND_DATA) {
    uint8_t buf[256];
    int32_t n;
    while ((n = ymra_atp_rx(h, inst, buf, sizeof buf)) > 0) ymra_atp_tx(h, inst, buf, n);
  } else if (ind == YMRA_ATP_IND_ESCAPE) {
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_OK, -1, nullptr);
  }
}

// Registers name (with its delegation, or none) on a new AT task.
inline void register_on_own_task(const char *name, ymra_atp_handler_t command,
                                 ymra_atp_delegation_t delegation = nullptr) {
  ymra_atp_handle_t h = nullptr;
  ASSERT_EQ(ymra_atp_get_atp_handle(&h), 1);
  atptask_handle_t task = nullptr;
  ASSERT_EQ(atptask_init(&task, 0, 0), 1);
  ASSERT_EQ(atptask_register(h, name, 0, command, delegation, task), 1);
}

}  // namespace attest
