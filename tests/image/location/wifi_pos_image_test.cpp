// Wi-Fi positioning in the booted image with the chip model on the UART
// behind platform UART port 2 (port 1 is this board's second AT port): a single shot of power level 2 starts the
// engine, which powers the chip (pin 47) and learns its address; garbage
// and an "APS=" count beyond its payload on the chip's UART leave the image
// answering; a muted chip never reports ready and its power pin falls back
// low, and the next request powers it again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "efs.h"
#include "hw/gpio.h"
#include "hw/uart.h"
#include "plix_loc.h"
#include "services_fixture.h"

namespace {

using svctest::control;

svctest::Flag *g_shot = nullptr;
std::atomic<uint32_t> g_error{0xFF};

void none(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {}
void on_shot(uintptr_t, uintptr_t, uintptr_t error, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  g_error = (uint32_t)error;
  if (g_shot) g_shot->set();
}

bool has(const std::string &s, const std::string &t) { return s.find(t) != std::string::npos; }

// Polls the chip model's record until it holds part (bounded).
bool show_until(const std::string &part, int ms) {
  for (int i = 0; i < ms / 10; i++) {
    if (has(control("wifi show"), part)) return true;
    zelt_sleep(1);
  }
  return has(control("wifi show"), part);
}

void conf(const std::string &text) {
  efs_mkdir("/location", 0770);
  ASSERT_EQ(efs_put("/location/location.conf", text.data(), text.size(), EFS_O_CREAT | EFS_O_TRUNC, 0660), 0);
}

TEST(WifiPosImage, ChipPoweredBadFramesAndAMutedChip) {
  svctest::in_image([] {
    conf("WIFI_POSITIONING_ENABLED = 1\nLKV_MCS_POSITIONING_ENABLED = 0\nWIFI_UART_PORT = 2\nSINGLESHOT_TIMEOUT = 20000\n");
    ASSERT_EQ(hw_uart_configure_host(4, "wifi"), 0);
    for (int i = 0; i < 5; i++)
      ASSERT_TRUE(has(control("wifi ap add 10:20:30:40:50:6" + std::to_string(i) + " -5" + std::to_string(i) +
                              " 6 ap" + std::to_string(i)),
                      "\"ok\":true"));
    control("wifi mute 1");
    svctest::Flag shot;
    g_shot = &shot;
    plix_loc_kcallbacks_t cb{};
    cb.size = sizeof(plix_loc_callbacks_t);
    cb.cb[0] = cb.cb[1] = cb.cb[2] = none;
    cb.cb[PLIX_LOC_CB_SINGLE_SHOT - 1] = on_shot;
    uint32_t id = 0, session = 0;
    alignas(4) static uint8_t buf[512];
    ASSERT_EQ(plix_Loc_Init(&id, &cb), PLIX_LOC_OK);
    ASSERT_EQ(plix_Loc_Set_User_Buffer(id, buf, sizeof buf), PLIX_LOC_OK);
    ASSERT_EQ(plix_Loc_Get_Single_Shot(id, 2, &session), PLIX_LOC_OK);

    // Muted: the pin goes high for the address, then falls back low after
    // the chip's 3 s to report ready.
    ASSERT_TRUE(show_until("\"pin\":1", 10000)) << control("wifi show");
    ASSERT_TRUE(show_until("\"pin\":0", 10000)) << control("wifi show");
    EXPECT_TRUE(has(control("wifi show"), "\"power\":0"));

    // The request has ended (its report sent) once the engine gives up on
    // the chip; the next one starts it again.
    zelt_sleep(3000);

    // Unmuted, the next single shot powers the chip and it reports ready.
    control("wifi mute 0");
    ASSERT_EQ(plix_Loc_Get_Single_Shot(id, 2, &session), PLIX_LOC_OK);
    ASSERT_TRUE(show_until("\"power\":1", 20000)) << control("wifi show");

    // Bad frames on the chip's UART: noise, an unknown tag, an "APS=" whose
    // count is beyond its payload, a cut frame; the image keeps answering.
    EXPECT_TRUE(has(control("wifi garbage 00ff0203"), "\"ok\":true"));
    EXPECT_TRUE(has(control("wifi garbage 02585958310200aaaa03"), "\"ok\":true"));
    EXPECT_TRUE(has(control("wifi garbage 024150533d0f00303030303030303100000000000005"
                            "03"),
                    "\"ok\":true"));
    EXPECT_TRUE(has(control("wifi garbage 024d41433d"), "\"ok\":true"));
    zelt_sleep(50);
    EXPECT_TRUE(has(control("wifi show"), "\"ok\":true"));
    EXPECT_TRUE(has(control("modem gnss show"), "\"ok\":true"));

    EXPECT_EQ(plix_Loc_Deinit(id), PLIX_LOC_OK);
    g_shot = nullptr;
  });
}

}  // namespace
