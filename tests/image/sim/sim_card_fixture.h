// A firmware-side SimOs for the in-image tests: a SIM API handle playing
// examples/simos's card (simos_card.c), connecting when the virtual SIM is
// enabled, and answering a personalisation when told to. The state record
// is set as a start-up with complete personalisation would leave it.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "simos_card.h"
#include "ymra_fs.h"
#include "ymra_sim.h"
#include "ymra_sim_internal.h"
#include "zelt.h"

namespace simtest {

constexpr char kImsi[] = "001017654321098";
constexpr char kIccid[] = "89001019876543210987";

struct Card {
  YMRA_SIM_HANDLE h = nullptr;
  std::atomic<int> apdus{0}, resets{0}, persos{0};
  std::atomic<bool> answer_perso{true};
  std::atomic<bool> answer_apdus{true};
  std::mutex m;
  std::vector<uint8_t> last_apdu, perso_data;

  static void cb(YMRA_SIM_HANDLE h, uint32_t event, uint16_t, void *payload, void *user) {
    auto *c = static_cast<Card *>(user);
    switch (event) {
      case YMRA_SIM_EV_APDU: {
        const auto *a = static_cast<const YMRA_SIM_APDU *>(payload);
        {
          std::lock_guard<std::mutex> l(c->m);
          c->last_apdu.assign(a->apdu, a->apdu + a->length);
        }
        c->apdus++;
        if (!c->answer_apdus) return;
        uint8_t r[SIMOS_CARD_RESP_MAX];
        const uint32_t n = simos_card_command(a->apdu, a->length, r);
        ymra_sim_send_apdu_resp(h, r, n);
        break;
      }
      case YMRA_SIM_EV_RESET:
        simos_card_reset();
        c->resets++;
        break;
      case YMRA_SIM_EV_VSIM_ENABLED: ymra_sim_select(h, 1); break;
      case YMRA_SIM_EV_VSIM_DISABLED: ymra_sim_select(h, 0); break;
      case YMRA_SIM_EV_PERSO: {
        const auto *p = static_cast<const YMRA_SIM_PERSO *>(payload);
        {
          std::lock_guard<std::mutex> l(c->m);
          c->perso_data.assign(p->data, p->data + p->size);
        }
        c->persos++;
        if (c->answer_perso) {
          const uint8_t resp[] = {0xCA, 0xFE, 0x90, 0x00};
          ymra_sim_crypto_resp(1, resp, sizeof resp);
        }
        break;
      }
      default: break;
    }
  }

  // Waits for the start-up task to have decided (no SimOs image in the
  // test's flash), then opens the handle as SimOs would, with the
  // personalisation complete and the virtual SIM disabled.
  bool open() {
    for (int i = 0; i < 20000 && ymra_vsim_get_simos_state() == YMRA_VSIM_STARTING; i++) zelt_sleep(1);
    ymra_fs_mkdir("/firmware", 0777);  // a module's flash has it; the test's starts empty
    ymra_sim::State &s = ymra_sim::state();
    s.simos_dir = s.perso_file = 1;
    s.flags_known = true;
    s.selection = YMRA_VSIM_SEL_DISABLED;
    s.simos_state = YMRA_VSIM_STARTING;
    simos_card_init(kImsi, kIccid);
    return ymra_sim_init(&h, cb, this) == 1 && h;
  }
};

}  // namespace simtest
