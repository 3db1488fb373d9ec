// The SIM API in the booted image (virtual time): the card the handle
// plays against the modem's remote-SIM service, the bounds of what the
// messages hold, the ATR file, the watchdog value, the personalisation
// from a plain file with its answer, its time-out and a late answer, and
// the shadow APN record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "efs.h"
#include "services_fixture.h"
#include "sim_card_fixture.h"
#include "ymra_fs.h"
#include "ymra_pdp.h"

namespace {

using svctest::control;
using ymra_sim::state;

// A control command that waits on host time (the modem's answer to a
// card), run from a host thread while the scenario sleeps in kernel time.
std::string control_waiting(const std::string &line) {
  std::atomic<bool> done{false};
  std::string reply;
  std::thread t([&] {
    reply = control(line);
    done = true;
  });
  while (!done) zelt_sleep(1);
  t.join();
  return reply;
}

std::string file_text(const char *path) {
  char buf[256] = {};
  const int32_t n = ymra_sim::read_file(path, buf, sizeof buf - 1);
  return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
}

bool put_file(const char *path, const std::string &text) {
  return ymra_sim::write_file(path, text.data(), static_cast<uint32_t>(text.size()));
}

bool wait_for(const std::function<bool()> &cond, int ms = 10000) {
  for (int i = 0; i < ms && !cond(); i++) zelt_sleep(1);
  return cond();
}

TEST(SimApi, InitWithoutCallbackFailsAndWakesTheStartupWait) {
  svctest::in_image([] {
    for (int i = 0; i < 20000 && ymra_vsim_get_simos_state() == YMRA_VSIM_STARTING; i++) zelt_sleep(1);
    state().simos_state = YMRA_VSIM_STARTING;
    ASSERT_TRUE(state().kick.create());
    std::atomic<int> woke{-2};
    svctest::Worker waiter([&] { woke = state().kick.wait(8000); });
    zelt_sleep(10);
    YMRA_SIM_HANDLE h = reinterpret_cast<YMRA_SIM_HANDLE>(1);
    EXPECT_EQ(ymra_sim_init(&h, nullptr, nullptr), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(ymra_vsim_get_simos_state(), YMRA_VSIM_START_FAILED);
    ASSERT_TRUE(waiter.join());
    EXPECT_EQ(woke, -1) << "woken by the deletion, not by the time-out";
    EXPECT_FALSE(state().kick.exists());
  });
}

// The modem's read of the card is over: the IMSI shows once 6F07 is read,
// but the start-up files' commands go on after it, and a test counting
// commands must start after them.
bool card_read() { return control("modem rsim show").find("\"card\":\"read\"") != std::string::npos; }

// The modem reads the card the handle plays once it is selected: its IMSI
// reaches +CIMI's source; a command longer than the record is refused,
// a response longer than the message likewise, and the next command works.
TEST(SimApi, TheModemReadsThePlayedCardAndOversizedApdusAreRefused) {
  svctest::in_image([] {
    simtest::Card card;
    ASSERT_TRUE(card.open());
    ASSERT_TRUE(wait_for([&] { return card.resets > 0; })) << "event 4 half a second after init";
    EXPECT_EQ(ymra_vsim_get_simos_state(), YMRA_VSIM_READY) << "virtual SIM disabled: ready at once";
    ASSERT_EQ(ymra_vsim_enable(1, 0), 1);
    ASSERT_TRUE(wait_for(card_read)) << control("modem rsim show");
    EXPECT_NE(control("modem rsim show").find(simtest::kImsi), std::string::npos);
    EXPECT_NE(control("modem rsim show").find(simtest::kIccid), std::string::npos);

    const int before = card.apdus;
    std::string big = "00D60000FF" + std::string(2 * 296, 'A');  // 301 bytes
    const std::string r = control_waiting("modem rsim apdu " + big + " unchecked");
    EXPECT_NE(r.find("no answer from the card"), std::string::npos) << "sent, and refused here: " << r;
    EXPECT_EQ(card.apdus, before) << "a 301-byte command never reaches the card";
    const std::string ok = control_waiting("modem rsim apdu 00A40004023F00");
    EXPECT_NE(ok.find("\"sw\":\"61"), std::string::npos) << ok;

    std::vector<uint8_t> resp(YMRA_SIM_APDU_RESP_MAX + 1, 0x90);
    EXPECT_EQ(ymra_sim_send_apdu_resp(card.h, resp.data(), static_cast<uint32_t>(resp.size())), -1);
    EXPECT_EQ(ymra_sim_send_apdu_resp(card.h, nullptr, 2), -1);
  });
}

// While "simKick" exists, the 31st command makes the SimOs ready even with
// the virtual SIM enabled; the 30 before do not.
TEST(SimApi, TheThirtyFirstCommandMarksTheSimOsReady) {
  svctest::in_image([] {
    simtest::Card card;
    ymra_sim::State &s = state();
    ASSERT_TRUE(card.open());
    ASSERT_TRUE(wait_for([&] { return card.resets > 0; }));
    ASSERT_EQ(ymra_vsim_enable(1, 0), 1);
    ASSERT_TRUE(wait_for(card_read)) << control("modem rsim show");
    s.simos_state = YMRA_VSIM_STARTING;
    ASSERT_TRUE(s.kick.create());
    s.apdu_base = s.last_apdu_id;  // the next 30 stay at or below base + 30
    for (int i = 0; i < 30; i++) control_waiting("modem rsim apdu 80F2000C00");
    EXPECT_EQ(ymra_vsim_get_simos_state(), YMRA_VSIM_STARTING);
    EXPECT_TRUE(s.kick.exists());
    control_waiting("modem rsim apdu 80F2000C00");
    EXPECT_EQ(ymra_vsim_get_simos_state(), YMRA_VSIM_READY);
    EXPECT_FALSE(s.kick.exists());
  });
}

TEST(SimApi, AtrFileAndWatchdogValue) {
  svctest::in_image([] {
    simtest::Card card;
    ASSERT_TRUE(card.open());
    ymra_fs_mkdir("/firmware", 0777);
    uint8_t atr[34];
    for (int i = 0; i < 34; i++) atr[i] = static_cast<uint8_t>(0xA0 + i);
    EXPECT_EQ(ymra_sim_set_atr_buf(card.h, atr, 34), -1);
    EXPECT_EQ(ymra_sim_set_atr_buf(card.h, atr, 0), -1);
    EXPECT_EQ(ymra_sim_set_atr_buf(card.h, nullptr, 4), -1);
    ASSERT_EQ(ymra_sim_set_atr_buf(card.h, atr, 33), 1);
    std::string want;
    char hx[3];
    for (int i = 0; i < 33; i++) {
      std::snprintf(hx, sizeof hx, "%02X", atr[i]);
      want += hx;
    }
    EXPECT_EQ(file_text("/firmware/vsim_version"), want);
    ASSERT_EQ(ymra_sim_set_atr_buf(card.h, atr, 2), 1);
    EXPECT_EQ(file_text("/firmware/vsim_version"), "A0A1") << "a shorter ATR replaces the file whole";

    const std::pair<const char *, uint32_t> wd[] = {{"300", 255}, {"0", 1}, {"42", 42}, {"7", 7}};
    for (const auto &c : wd) {
      ASSERT_TRUE(put_file("wd_sim", c.first));
      EXPECT_EQ(ymra_sim_wd_value(), c.second) << c.first;
    }
    ymra_fs_unlink("wd_sim");
    EXPECT_EQ(ymra_sim_wd_value(), 130u);
  });
}

// Personalisation from "/sect_data.der" (plain): the application gets the
// file's bytes as event 7, its answer becomes the result, the response and
// /firmware/vsim_perso; a second one is refused while the SimOs files are
// there. Unanswered, the wait ends after 60 s with "PERSO_TIMEOUT", and an
// answer that comes after it only stores (the waiter deleted the gate).
TEST(SimApi, PersonalisationFromAPlainFile) {
  svctest::in_image([] {
    simtest::Card card;
    ASSERT_TRUE(card.open());
    ymra_fs_mkdir("/firmware", 0777);
    ymra_sim::State &s = state();
    s.simos_dir = s.perso_file = 0;
    const std::string data(1500, 'p');  // two chunks
    ASSERT_TRUE(put_file("/sect_data.der", data));
    const uint8_t *resp = nullptr;
    uint16_t len = 0;
    EXPECT_EQ(ymra_vsim_perso_from_file(0, nullptr, nullptr, &resp, &len), 1);
    ASSERT_EQ(len, 4);
    EXPECT_EQ(std::memcmp(resp, "\xCA\xFE\x90\x00", 4), 0);
    {
      std::lock_guard<std::mutex> l(card.m);
      EXPECT_EQ(std::string(card.perso_data.begin(), card.perso_data.end()), data);
    }
    EXPECT_EQ(file_text("/firmware/vsim_perso"), "CAFE9000");
    EXPECT_EQ(ymra_vsim_get_perso_flag(), 1);
    EXPECT_EQ(ymra_vsim_perso_from_file(0, nullptr, nullptr, &resp, &len), 0) << "SimOs files present";
    EXPECT_EQ(card.persos, 1);

    s.simos_dir = 0;
    card.answer_perso = false;
    EXPECT_EQ(ymra_vsim_perso_from_file(0, nullptr, nullptr, &resp, &len), 0);
    EXPECT_EQ(file_text("/firmware/vsim_perso_err"), "PERSO_TIMEOUT");
    EXPECT_FALSE(s.perso.exists());
    const uint8_t late[] = {0x01};
    ymra_sim_crypto_resp(1, late, sizeof late);  // after the wait: stored, nothing to wake
    EXPECT_FALSE(s.perso.exists());

    card.answer_perso = true;
    ymra_fs_unlink("/sect_data.der");
    EXPECT_EQ(ymra_vsim_perso_from_file(0, nullptr, nullptr, &resp, &len), 0) << "no file";
  });
}

TEST(SimApi, ShadowRecordOnFlash) {
  svctest::in_image([] {
    ymra_fs_mkdir("/firmware", 0777);
    YMRA_VSIM_SHADOW rec{};
    ASSERT_EQ(ymra_vsim_shadow_file(1, &rec), 1);
    char raw[8] = {};
    EXPECT_EQ(ymra_sim::read_file("/firmware/shadowing", raw, sizeof raw), 5);
    EXPECT_EQ(std::memcmp(raw, "0,0,\0", 5), 0);
    YMRA_VSIM_SHADOW back{};
    back.enable = 9;
    ASSERT_EQ(ymra_vsim_shadow_file(0, &back), 1);
    EXPECT_EQ(back.enable, 0);
    rec = {1, 3, "internet.example"};
    ASSERT_EQ(ymra_vsim_shadow_file(1, &rec), 1);
    ASSERT_EQ(ymra_vsim_shadow_file(0, &back), 1);
    EXPECT_EQ(back.cid, 3);
    EXPECT_STREQ(back.apn, "internet.example");
    rec = {1, 0, "x"};
    EXPECT_EQ(ymra_vsim_shadow_file(1, &rec), -1) << "enabled without a cid";
    ASSERT_TRUE(put_file("/firmware/shadowing", std::string("1,0,apn\0", 8)));
    EXPECT_EQ(ymra_vsim_shadow_file(0, &back), 0);
    ymra_fs_unlink("/firmware/shadowing");
    EXPECT_EQ(ymra_vsim_shadow_file(0, &back), -3);
    EXPECT_EQ(ymra_vsim_shadow_restore(0), -3);
  });
}

// A D01 text: the six fields and their commas, padded with '0' to 96.
std::string d01(const std::string &fields, size_t pad_to = 96) {
  std::string t = fields + ",";
  if (t.size() < pad_to) t += std::string(pad_to - t.size(), '0');
  return t;
}

// The checks of a D01 text, each refused before anything changes (the
// selection stays), and one text at a time: a second while the first is
// in its 2 s wait is refused.
TEST(SimApi, D01TextsAreCheckedBeforeAnyChange) {
  svctest::in_image([] {
    simtest::Card card;
    ASSERT_TRUE(card.open());
    const std::string ok6 = "apn.example,1,0,x,0,0";
    const std::string long_field(96, 'a');
    struct Case {
      uint32_t commas;
      std::string text;
      int want;
      const char *why;
    } cases[] = {
        {5, d01(ok6), 0, "commas"},
        // The last field's slot ends the slots' block: copied, it would run past it.
        {6, "apn,1,0,x,1," + std::string(150, '0') + ",", 0, "a field over 95 characters"},
        {6, d01(long_field + ",1,0,x,1,0", 200), 0, "the first field over 95 characters"},
        {6, d01(ok6) + "0", 0, "over 96"},
        {6, ok6 + ",", 0, "no padding"},
        {6, d01(ok6).substr(0, 95), 0, "padding short"},
        {6, d01(ok6).substr(0, 95) + "1", 0, "padding not zeros"},
        {6, d01("apn,7,0,x,1,0"), 0, "cid 7"},
        {6, d01("apn,1,3601,x,1,0"), 0, "time-out 3601"},
        {6, d01("apn,1,0,x,2,0"), 0, "profile 2"},
        {6, d01("apn,1,0,x,1,2"), 0, "shadow 2"},
        {6, d01("apn,1,0,x,0,1"), 0, "shadow on the physical SIM"},
        {6, d01("apn,1,3600,x,1,0"), 0, "3600 passes the text, the activation refuses it"},
    };
    for (const Case &c : cases) {
      EXPECT_EQ(sim_remote_mgmSmsD01(c.commas, c.text.c_str()), c.want) << c.why;
      uint8_t sel = 9;
      ymra_vsim_get_status(&sel);
      EXPECT_EQ(sel, 0) << c.why << ": nothing switched";
    }
    EXPECT_EQ(sim_remote_mgmSmsD01(6, nullptr), -1);
    // Exactly 96 with its commas needs no padding.
    const std::string exact = std::string(85, 'a') + ",1,0,x,0,0,";
    ASSERT_EQ(exact.size(), 96u);
    std::atomic<int> first{-9};
    svctest::Worker w([&] { first = sim_remote_mgmSmsD01(6, d01("apn.example,1,0,x,0,0").c_str()); });
    zelt_sleep(100);
    EXPECT_EQ(sim_remote_mgmSmsD01(6, d01("apn.example,1,0,x,0,0").c_str()), 0) << "already ongoing";
    ASSERT_TRUE(w.join());
    EXPECT_EQ(first, 1) << "the same profile: only the APN";
    EXPECT_EQ(sim_remote_mgmSmsD01(6, exact.c_str()), 1);

    // A switch that fails on the way (the SimOs files incomplete) puts the
    // context's APN back and leaves the physical SIM in use.
    char apn[160] = {};
    ymra_pdp_handle pdp = nullptr;
    ASSERT_EQ(ymra_pdp_init(&pdp, nullptr, nullptr), 1);
    ASSERT_EQ(ymra_pdp_APN_set(pdp, 1, "before.example"), 1);
    state().simos_dir = 0;
    EXPECT_EQ(sim_remote_mgmSmsD01(6, d01("vsim.example,1,30,x,1,0").c_str()), 0);
    ASSERT_EQ(ymra_pdp_APN_get(pdp, 1, apn, sizeof apn), 1);
    EXPECT_STREQ(apn, "before.example");
    uint8_t sel = 9;
    ymra_vsim_get_status(&sel);
    EXPECT_EQ(sel, 0);
    ymra_pdp_deinit(pdp);
  });
}

TEST(SimApi, HexText) {
  char out[16] = {};
  const uint8_t b[] = {0x1F, 0xA0, 0x05};
  EXPECT_EQ(utils_bin2hex(b, 3, out, sizeof out, 0), 1);
  EXPECT_STREQ(out, "1FA005");
  std::memset(out, 0, sizeof out);
  EXPECT_EQ(utils_bin2hex(b, 3, out, sizeof out, 3), 1);
  EXPECT_STREQ(out, "500AF1") << "last byte first, nibbles swapped";
  std::memset(out, 0, sizeof out);
  EXPECT_EQ(utils_bin2hex(b, 3, out, 5, 0), 1);
  EXPECT_STREQ(out, "1FA0") << "stops where the next pair does not fit";
  uint8_t bin[4] = {};
  EXPECT_EQ(utils_hex2bin("1fA005", 6, bin, sizeof bin, 0), 1);
  EXPECT_EQ(std::memcmp(bin, b, 3), 0);
  EXPECT_EQ(utils_hex2bin("1G", 2, bin, sizeof bin, 0), -1);
  EXPECT_EQ(utils_hex2bin("1FA005", 6, bin, sizeof bin, 2), 1);
  EXPECT_EQ(bin[0], 0x05);
  EXPECT_EQ(utils_rotate(0x81, 0, 1, 1), 0x03u);
  EXPECT_EQ(utils_rotate(0x8001, 1, 0, 1), 0xC000u);
  EXPECT_EQ(ymra_sim_bin2hex(b, 32768, out), -1);
}

}  // namespace
