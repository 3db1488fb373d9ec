// The modem's remote-SIM service (0x32) against a fake card client on this
// processor's messaging stack: the client opens, connects and resets the
// card; the modem reads it by APDU and then answers +CIMI, +CCID and the
// identity services from it. Also the control commands, requests the
// modem refuses, and the AT service's requests to the virtual SIM.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "at_service_v01.h"
#include "bxp_client.h"
#include "bxp_csi.h"
#include "control_from_kernel.h"
#include "dms_service_v01.h"
#include "kernel_harness.h"
#include "messaging_stack.h"
#include "modem/modem.h"
#include "modem/modem_at.h"
#include "modem/modem_bxp.h"
#include "modem/modem_control.h"
#include "uim_remote_v01.h"
#include "uim_service_v01.h"

namespace {

// Each case stands for a boot: the boot resets run before it.
using RemoteSim = ktest::BootTest;
using VirtualSimRequests = ktest::BootTest;

using Bytes = std::vector<uint8_t>;

Bytes unhex(const std::string &h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back((uint8_t)std::stoul(h.substr(i, 2), nullptr, 16));
  return b;
}
std::string hex(const Bytes &b) {
  std::string s;
  char t[3];
  for (uint8_t x : b) {
    std::snprintf(t, sizeof t, "%02X", x);
    s += t;
  }
  return s;
}

template <typename P>
bool wait_for(P pred, uint32_t ms = 5000) {
  for (uint32_t i = 0; i < ms / 10; i++) {
    if (pred()) return true;
    zelt_sleep_timetick(hw::kCounterTicksPerKernelTick);
  }
  return pred();
}

void boot() {
  static const bool registered = (modem_register_control_commands(), true);
  (void)registered;
  modem_config c;
  modem_config_default(&c);
  ASSERT_EQ(0, modem_start(&c));
  testsupport::messaging_stack_init();
  bxp_fw_service_init();
}

std::string control_line(const std::string &line) { return testsupport::control_from_kernel(line); }

std::string at(const std::string &line) {
  char buf[1024];
  modem_at_execute(0, line.c_str(), buf, sizeof buf);
  return buf;
}

// +CREG? once it shows `stat`, or after the wait: the registration follows
// a change of the card a deferred step after the card's state.
std::string creg_once(const char *stat) {
  const std::string want = std::string("\r\n+CREG: 0,") + stat + "\r\n\r\nOK\r\n";
  wait_for([&] { return at("AT+CREG?") == want; });
  return at("AT+CREG?");
}

// The card: a few files by id, a selection, and what it was sent. SELECT
// of a file it has answers 61xx (so the modem asks GET RESPONSE for the
// FCP); READ BINARY gives the selected file when Le is its size, else
// 6Cxx; STATUS 9000; a command over 300 bytes is refused with status 1,
// as the SIM API does.
struct FakeCard {
  std::mutex m;
  std::map<uint16_t, Bytes> files;
  uint16_t selected = 0;
  std::vector<std::pair<uint32_t, Bytes>> seen;  // identifier, command
  std::vector<uint16_t> indications;
  bxp_client_handle h = 0;
  bool answer = true;
  // Answers sent and not yet confirmed: the test waits for them before
  // its kernel stops, which frees their buffers.
  static inline std::atomic<int> outstanding{0};

  Bytes respond(const Bytes &c) {
    if (c.size() >= 7 && c[1] == 0xA4) {
      const uint16_t fid = (uint16_t)(c[5] << 8 | c[6]);
      if (fid != 0x3F00 && fid != 0x7FFF && !files.count(fid)) return {0x6A, 0x82};
      selected = fid;
      return {0x61, 0x04};
    }
    if (c.size() == 5 && c[1] == 0xC0) return {0x62, 0x02, 0x82, 0x01, 0x90, 0x00};
    if (c.size() == 5 && c[1] == 0xB0) {
      if (!files.count(selected)) return {0x69, 0x86};
      const Bytes &f = files[selected];
      if (c[4] != f.size()) return {0x6C, (uint8_t)f.size()};
      Bytes r = f;
      r.push_back(0x90);
      r.push_back(0x00);
      return r;
    }
    return {0x90, 0x00};
  }

  static void on_ind(bxp_client_handle h, uint32_t msg, const void *buf, uint32_t len, void *d) {
    auto *card = static_cast<FakeCard *>(d);
    std::lock_guard<std::mutex> l(card->m);
    card->indications.push_back((uint16_t)msg);
    if (msg != BXP_UIM_REMOTE_APDU_IND_V01) return;
    static uim_remote_apdu_ind_msg_v01 ind;
    ASSERT_EQ(0, bxp_msg_decode(h, BXP_IDL_IND, msg, buf, len, &ind, sizeof ind));
    const Bytes cmd(ind.apdu, ind.apdu + ind.apdu_len);
    card->seen.emplace_back(ind.apdu_id, cmd);
    if (!card->answer) return;
    auto *q = new uim_remote_apdu_req_msg_v01{};
    q->slot = 1;
    q->apdu_id = ind.apdu_id;
    if (cmd.size() > UIM_REMOTE_COMMAND_MAX_V01) {
      q->status = 1;
    } else {
      const Bytes r = card->respond(cmd);
      q->segment_valid = 1;
      q->segment_len = (uint32_t)r.size();
      std::memcpy(q->segment, r.data(), r.size());
      q->total_valid = 1;
      q->total = {q->segment_len, 0};
    }
    auto *resp = new uim_remote_result_resp_msg_v01{};
    outstanding++;
    ASSERT_EQ(BXP_NO_ERR, bxp_client_send_msg_async(
                              h, BXP_UIM_REMOTE_APDU_REQ_V01, q, sizeof *q, resp, sizeof *resp,
                              [](bxp_client_handle, uint32_t, void *r, uint32_t, void *qv, bxp_client_error) {
                                delete static_cast<uim_remote_result_resp_msg_v01 *>(r);
                                delete static_cast<uim_remote_apdu_req_msg_v01 *>(qv);
                                outstanding--;
                              },
                              q, nullptr));
  }

  void open() {
    ASSERT_EQ(BXP_NO_ERR, bxp_client_init_wait(uim_remote_get_service_object_v01(), BXP_CLIENT_INSTANCE_ANY, on_ind,
                                               this, nullptr, 5000, &h));
  }
  // An event request; the answer's {result, error}.
  bxp_response_type_v01 event(uint32_t ev, uint32_t slot, const Bytes &atr = {}, bool with_atr = false) {
    uim_remote_event_req_msg_v01 q{};
    q.event = ev;
    q.slot = slot;
    q.atr_valid = with_atr || !atr.empty();
    q.atr_len = (uint32_t)atr.size();
    if (!atr.empty()) std::memcpy(q.atr, atr.data(), atr.size());
    uim_remote_result_resp_msg_v01 r{};
    EXPECT_EQ(BXP_NO_ERR, bxp_client_send_msg_sync(h, BXP_UIM_REMOTE_EVENT_REQ_V01, &q, sizeof q, &r, sizeof r, 5000));
    return r.resp;
  }
  size_t count(uint16_t msg) {
    std::lock_guard<std::mutex> l(m);
    size_t n = 0;
    for (uint16_t i : indications) n += i == msg;
    return n;
  }
  bool settled() { return outstanding == 0; }
  size_t commands() {
    std::lock_guard<std::mutex> l(m);
    return seen.size();
  }
};

// Every answer the fakes sent has been confirmed.
void settle() { EXPECT_TRUE(wait_for([] { return FakeCard::outstanding == 0; })); }

// The virtual card: ICCID 8944000000000000001 (filler F), IMSI 310260000000042.
void lay_out(FakeCard &c) {
  c.files[0x2FE2] = unhex("984400000000000000F1");
  c.files[0x6F07] = unhex("083901620000000024");
}

bool shows(const char *part) { return control::execute("modem rsim show").find(part) != std::string::npos; }

// Opens, connects and resets: the card is then read.
void connect_and_read(FakeCard &card) {
  EXPECT_EQ(0, card.event(UIM_REMOTE_EVENT_OPENED_V01, 1).result);
  EXPECT_EQ(0, card.event(UIM_REMOTE_EVENT_DISCONNECT_V01, 0, {'W', 'D', 'O', 'G', 130}).result);
  EXPECT_EQ(0, card.event(UIM_REMOTE_EVENT_CONNECT_V01, 1).result);
  ASSERT_TRUE(wait_for([&] { return card.count(BXP_UIM_REMOTE_CONNECT_IND_V01) == 1; }));
  EXPECT_EQ(0, card.event(UIM_REMOTE_EVENT_CARD_RESET_V01, 1, {}, true).result);
}

TEST_F(RemoteSim, AConnectedCardIsReadAndAnswersTheIdentity) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    static FakeCard card;
    lay_out(card);
    card.open();
    // The modem's own card wants its PIN; the remote card does not.
    EXPECT_EQ("\r\nOK\r\n", at("AT+CLCK=\"SC\",1,\"1234\";+CFUN=0;+CFUN=1"));
    EXPECT_EQ("\r\n+CME ERROR: 11\r\n", at("AT+CIMI"));
    EXPECT_EQ(0, card.event(UIM_REMOTE_EVENT_OPENED_V01, 1).result);
    EXPECT_EQ(0, card.event(UIM_REMOTE_EVENT_DISCONNECT_V01, 0, {'W', 'D', 'O', 'G', 130}).result);
    EXPECT_EQ(0, card.event(UIM_REMOTE_EVENT_CONNECT_V01, 1).result);
    ASSERT_TRUE(wait_for([&] { return card.count(BXP_UIM_REMOTE_CONNECT_IND_V01) == 1; }));
    // Connected, not yet read: the identity waits for the card.
    EXPECT_EQ("\r\n+CME ERROR: 14\r\n", at("AT+CIMI"));
    EXPECT_EQ(0, card.event(UIM_REMOTE_EVENT_CARD_RESET_V01, 1, {}, true).result);
    ASSERT_TRUE(wait_for([] { return shows("\"card\":\"read\""); })) << control::execute("modem rsim show");

    EXPECT_EQ("\r\n310260000000042\r\n\r\nOK\r\n", at("AT+CIMI"));
    EXPECT_EQ("\r\n+CCID: 8944000000000000001\r\n\r\nOK\r\n", at("AT+CCID"));
    EXPECT_EQ("\r\n+CREG: 0,1\r\n\r\nOK\r\n", creg_once("1"));
    bxp_client_handle dms = 0;
    ASSERT_EQ(BXP_NO_ERR, bxp_client_init_wait(dms_get_service_object_v01(), BXP_CLIENT_INSTANCE_ANY, nullptr,
                                               nullptr, nullptr, 5000, &dms));
    static dms_get_msisdn_resp_msg_v01 msisdn;
    ASSERT_EQ(BXP_NO_ERR, bxp_client_send_msg_sync(dms, DMS_GET_MSISDN_REQ_V01, nullptr, 0, &msisdn, sizeof msisdn, 5000));
    EXPECT_STREQ("310260000000042", msisdn.imsi);

    // What the card was sent: the identity files first, each SELECT
    // followed by GET RESPONSE, identifiers counting up from 1, and more
    // than 30 commands in all.
    {
      std::lock_guard<std::mutex> l(card.m);
      const char *first[] = {"00A40004023F00", "00C0000004", "00A40004022FE2", "00C0000004", "00B000000A",
                             "00A40004027FFF", "00C0000004", "00A40004026F07", "00C0000004", "00B0000009"};
      ASSERT_GT(card.seen.size(), 10u);
      for (size_t i = 0; i < 10; i++) EXPECT_EQ(first[i], hex(card.seen[i].second)) << i;
      EXPECT_GT(card.seen.size(), 30u);
      for (size_t i = 0; i < card.seen.size(); i++) EXPECT_EQ(i + 1, card.seen[i].first);
      EXPECT_EQ("80F2000C00", hex(card.seen.back().second));
    }
    EXPECT_TRUE(shows("\"watchdog\":130"));

    // Disconnected, the modem answers from its own card again, once its PIN is given.
    EXPECT_EQ(0, card.event(UIM_REMOTE_EVENT_DISCONNECT_V01, 1).result);
    EXPECT_EQ("\r\n+CME ERROR: 11\r\n", at("AT+CIMI"));
    EXPECT_EQ("\r\nOK\r\n", at("AT+CPIN=\"1234\""));
    EXPECT_EQ("\r\n001010123456789\r\n\r\nOK\r\n", at("AT+CIMI"));
    EXPECT_EQ(0, bxp_client_release(dms));
    settle();
  }));
}

// Cards the modem reads in turn, each after a new connect and reset: one
// whose ICCID file is longer than asked (6Cxx: the READ goes again with
// that Le), and cards whose identity cannot be read.
TEST_F(RemoteSim, EachCardIsReadOrFailedByItsIdentityFiles) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    static FakeCard card;
    card.open();
    struct Case {
      const char *name, *iccid_file, *imsi_file;  // "" for no file
      const char *state, *cimi, *creg, *last_command, *also_sent;
    } cases[] = {
        // Asked with Le 0A, then again with the 0C the card named.
        {"longer ICCID file", "984400000000000000F1FFFF", "083901620000000024", "read",
         "\r\n310260000000042\r\n\r\nOK\r\n", "1", "80F2000C00", "00B000000C"},
        {"no IMSI file", "984400000000000000F1", "", "failed", "\r\n+CME ERROR: 13\r\n", "0", "00A40004026F07", ""},
        {"IMSI digit out of range", "984400000000000000F1", "0839016200000000A4", "failed",
         "\r\n+CME ERROR: 13\r\n", "0", "00B0000009", ""},
        {"IMSI longer than its file", "984400000000000000F1", "093901620000000024", "failed",
         "\r\n+CME ERROR: 13\r\n", "0", "00B0000009", ""},
        {"no ICCID file", "", "083901620000000024", "failed", "\r\n+CME ERROR: 13\r\n", "0", "00A40004022FE2", ""},
    };
    for (const Case &c : cases) {
      {
        std::lock_guard<std::mutex> l(card.m);
        card.files.clear();
        if (*c.iccid_file) card.files[0x2FE2] = unhex(c.iccid_file);
        if (*c.imsi_file) card.files[0x6F07] = unhex(c.imsi_file);
        card.seen.clear();
        card.indications.clear();
      }
      connect_and_read(card);
      const std::string state = std::string("\"card\":\"") + c.state + "\"";
      ASSERT_TRUE(wait_for([&] { return shows(state.c_str()); })) << c.name << ": " << control::execute("modem rsim show");
      EXPECT_EQ(c.cimi, at("AT+CIMI")) << c.name;
      EXPECT_EQ(std::string("\r\n+CREG: 0,") + c.creg + "\r\n\r\nOK\r\n", creg_once(c.creg)) << c.name;
      std::lock_guard<std::mutex> l(card.m);
      EXPECT_EQ(c.last_command, hex(card.seen.back().second)) << c.name;
      bool sent = !*c.also_sent;
      for (const auto &x : card.seen) sent |= hex(x.second) == c.also_sent;
      EXPECT_TRUE(sent) << c.name;
    }
    settle();
  }));
}

TEST_F(RemoteSim, ControlCommandsReachTheCard) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    static FakeCard card;
    lay_out(card);
    card.open();
    EXPECT_NE(std::string::npos, control_line("modem rsim apdu 80F2000C00").find("no remote card is connected"));
    connect_and_read(card);
    ASSERT_TRUE(wait_for([] { return shows("\"card\":\"read\""); }));

    const std::string big(301 * 2, 'A'), room(668 * 2, 'A'), over(669 * 2, 'A');
    struct Case {
      std::string line, reply_part;
    } cases[] = {
        {"modem rsim apdu 80F2000C00", "\"response\":\"9000\",\"sw\":\"9000\""},
        {"modem rsim apdu 00A40004026F07", "\"sw\":\"6104\""},
        {"modem rsim apdu 00B0000000", "\"response\":\"6C09\""},
        {"modem rsim apdu 00A400", "a command APDU holds 4 to 300 bytes, not 3"},
        {"modem rsim apdu 0xA4", "usage: modem rsim apdu"},
        {"modem rsim apdu " + big, "a command APDU holds 4 to 300 bytes, not 301"},
        {"modem rsim apdu " + over + " unchecked", "a command APDU holds 4 to 668 bytes, not 669"},
        // The card's client refuses what its record cannot hold.
        {"modem rsim apdu " + big + " unchecked", "the card's client answered status 1"},
        {"modem rsim apdu " + room + " unchecked", "the card's client answered status 1"},
        {"modem rsim", "usage: modem rsim show"},
    };
    for (const Case &c : cases) {
      const std::string r = control_line(c.line);
      EXPECT_NE(std::string::npos, r.find(c.reply_part)) << c.line.substr(0, 40) << ": " << r;
    }
    {
      std::lock_guard<std::mutex> l(card.m);
      EXPECT_EQ(668u, card.seen.back().second.size());
    }
    // The exchanges shown keep the first 40 bytes of a long command.
    EXPECT_TRUE(shows((std::string(80, 'A') + "... the card's client answered status 1\"").c_str()));

    // A reset from the modem: the client resets the card, the modem reads it again.
    const size_t before = card.commands();
    EXPECT_NE(std::string::npos, control_line("modem rsim reset").find("\"ok\":true"));
    ASSERT_TRUE(wait_for([&] { return card.count(BXP_UIM_REMOTE_CARD_RESET_IND_V01) == 1; }));
    EXPECT_EQ(0, card.event(UIM_REMOTE_EVENT_CARD_RESET_V01, 1, {}, true).result);
    ASSERT_TRUE(wait_for([&] { return card.commands() > before + 30 && shows("\"card\":\"read\""); }));
    EXPECT_TRUE(shows("\"resets\":2"));

    // Gone: the client hears it and the modem's own card answers again.
    EXPECT_NE(std::string::npos, control_line("modem rsim gone").find("\"ok\":true"));
    ASSERT_TRUE(wait_for([&] { return card.count(BXP_UIM_REMOTE_POWER_DOWN_IND_V01) == 1; }));
    EXPECT_EQ("\r\n001010123456789\r\n\r\nOK\r\n", at("AT+CIMI"));
    EXPECT_TRUE(shows("\"connected\":false"));
    settle();
  }));
}

TEST_F(RemoteSim, RequestsTheModemCannotTakeAreRefused) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    static FakeCard card;
    lay_out(card);
    card.answer = false;  // commands stay with the card
    card.open();
    struct Case {
      uint32_t event, slot;
      Bytes atr;
      uint16_t error;
    } cases[] = {
        {UIM_REMOTE_EVENT_CARD_RESET_V01, 1, {}, 26},  // no card connected
        {9, 1, {}, 48},
        {UIM_REMOTE_EVENT_CONNECT_V01, 2, {}, 48},
        {UIM_REMOTE_EVENT_SAVE_PROFILE_V01, 4, {}, 48},
        {UIM_REMOTE_EVENT_DISCONNECT_V01, 0, {'W', 'D', 'O', 'X', 1}, 48},
        {UIM_REMOTE_EVENT_SAVE_PROFILE_V01, 3, {}, 0},
    };
    for (const Case &c : cases) {
      const bxp_response_type_v01 r = card.event(c.event, c.slot, c.atr);
      EXPECT_EQ(c.error, r.error) << c.event << "/" << c.slot;
      EXPECT_EQ(c.error ? 1 : 0, r.result) << c.event << "/" << c.slot;
    }
    EXPECT_TRUE(shows("\"saved_profile\":3"));

    connect_and_read(card);
    ASSERT_TRUE(wait_for([&] { return card.commands() == 1; }));
    // An answer to a command that is not waiting.
    static uim_remote_apdu_req_msg_v01 q;
    q = {};
    q.slot = 1;
    q.apdu_id = 7;
    q.segment_valid = 1;
    q.segment_len = 2;
    q.segment[0] = 0x90;
    uim_remote_result_resp_msg_v01 r{};
    ASSERT_EQ(BXP_NO_ERR, bxp_client_send_msg_sync(card.h, BXP_UIM_REMOTE_APDU_REQ_V01, &q, sizeof q, &r, sizeof r, 5000));
    EXPECT_EQ(1, r.resp.result);
    EXPECT_EQ(48, r.resp.error);
    // A response APDU longer than 1,024 bytes does not decode: refused,
    // and the command still waits for its answer.
    Bytes raw = {0x01, 4, 0, 0, 0, 0, 0, 0x02, 4, 0, 1, 0, 0, 0, 0x03, 4, 0, 1, 0, 0, 0, 0x11, 0x03, 0x04, 0x01, 0x04};
    raw.resize(raw.size() + 1025, 0x90);
    static uint8_t out[64];
    uint32_t out_len = 0;
    ASSERT_EQ(BXP_NO_ERR, bxp_client_send_raw_msg_sync(card.h, BXP_UIM_REMOTE_APDU_REQ_V01, raw.data(),
                                                       (uint32_t)raw.size(), out, sizeof out, &out_len, 5000));
    ASSERT_GE(out_len, 7u);
    EXPECT_EQ(0x02, out[0]);
    EXPECT_EQ(1, out[3]);  // result 1
    EXPECT_TRUE(shows("\"waiting_id\":1"));
    EXPECT_EQ(1u, card.commands());
    settle();
  }));
}

// Host time: for the modem's own time-outs.
template <typename P>
bool wait_host(P pred, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    zelt_sleep(1);
  }
  return true;
}

TEST_F(RemoteSim, ACommandTheCardLeavesUnansweredEndsAsFailed) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    modem_rsim_set_answer_timeout(200);
    static FakeCard card;
    lay_out(card);
    card.answer = false;
    card.open();
    connect_and_read(card);
    ASSERT_TRUE(wait_for([&] { return card.commands() == 1; }));
    EXPECT_TRUE(shows("\"waiting\":\"00A40004023F00\""));
    // The first step is the card's root: without it the read fails.
    ASSERT_TRUE(wait_host([] { return shows("\"card\":\"failed\""); }, 10000)) << control::execute("modem rsim show");
    EXPECT_TRUE(shows("\"00A40004023F00 no answer from the card in 200 ms\""));
    EXPECT_EQ("\r\n+CME ERROR: 13\r\n", at("AT+CIMI"));
    EXPECT_NE(std::string::npos, control_line("modem rsim apdu 80F2000C00").find("no answer from the card in 200 ms"));
    EXPECT_EQ(2u, card.commands());
    settle();
  }));
}

// The AT service's requests to the virtual SIM: a fake client registers,
// answers each request from a table, and the control prints the answer.
TEST_F(VirtualSimRequests, EachRequestReachesTheClientAndPrintsItsAnswer) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    EXPECT_NE(std::string::npos, control_line("modem vsim ready").find("no virtual SIM client on the AT service"));
    struct Client {
      std::mutex m;
      std::vector<at_service_vsim_ind_msg_v01> seen;
    };
    static Client client;
    const bxp_idl_service_object *svc =
        bxp_at_service_object(AT_SERVICE_V01_IDL_MAJOR_VERS, AT_SERVICE_V01_IDL_MINOR_VERS, BXP_IDL_LIB_VERSION);
    static bxp_client_handle h = 0;
    ASSERT_EQ(BXP_NO_ERR,
              bxp_client_init_wait(
                  svc, BXP_CLIENT_INSTANCE_ANY,
                  [](bxp_client_handle hh, uint32_t msg, const void *b, uint32_t len, void *) {
                    at_service_vsim_ind_msg_v01 ind{};
                    ASSERT_EQ(0, bxp_msg_decode(hh, BXP_IDL_IND, msg, b, len, &ind, sizeof ind));
                    {
                      std::lock_guard<std::mutex> l(client.m);
                      client.seen.push_back(ind);
                    }
                    auto *q = new at_service_vsim_req_msg_v01{ind.request, ind.token,
                                                              ind.request == 1 ? (ind.field1 ? 0u : 94u) : 47u};
                    auto *r = new at_service_resp_msg_v01{};
                    FakeCard::outstanding++;
                    ASSERT_EQ(BXP_NO_ERR,
                              bxp_client_send_msg_async(
                                  hh, AT_SERVICE_VSIM_REQ_V01, q, sizeof *q, r, sizeof *r,
                                  [](bxp_client_handle, uint32_t, void *rr, uint32_t, void *qq, bxp_client_error) {
                                    delete static_cast<at_service_resp_msg_v01 *>(rr);
                                    delete static_cast<at_service_vsim_req_msg_v01 *>(qq);
                                    FakeCard::outstanding--;
                                  },
                                  q, nullptr));
                  },
                  nullptr, nullptr, 5000, &h));
    at_service_vsim_req_msg_v01 reg{AT_SERVICE_VSIM_REGISTER_V01, 0, 0};
    at_service_resp_msg_v01 rr{};
    ASSERT_EQ(BXP_NO_ERR, bxp_client_send_msg_sync(h, AT_SERVICE_VSIM_REQ_V01, &reg, sizeof reg, &rr, sizeof rr, 5000));
    EXPECT_EQ(0, rr.resp.result);

    struct Case {
      const char *line, *reply_part;
      uint32_t request, f1, f2;
    } cases[] = {
        {"modem vsim select 1 1", "\"answer\":0", 1, 1, 1},
        {"modem vsim select 0", "\"answer\":94", 1, 0, 0},
        {"modem vsim ready", "\"answer\":47", 2, 1, 2},
        {"modem vsim wake", "\"answer\":47", 17, 0, 0},
        {"modem vsim select 2", "usage: modem vsim", 0, 0, 0},
        {"modem vsim", "usage: modem vsim", 0, 0, 0},
    };
    size_t sent = 0;
    for (const Case &c : cases) {
      const std::string r = control_line(c.line);
      EXPECT_NE(std::string::npos, r.find(c.reply_part)) << c.line << ": " << r;
      if (!c.request) continue;
      std::lock_guard<std::mutex> l(client.m);
      ASSERT_EQ(++sent, client.seen.size()) << c.line;
      EXPECT_EQ(c.request, client.seen.back().request) << c.line;
      EXPECT_EQ(c.f1, client.seen.back().field1) << c.line;
      EXPECT_EQ(c.f2, client.seen.back().field2) << c.line;
    }
    // An answer naming a token that waits for nothing is refused.
    at_service_vsim_req_msg_v01 late{1, 999, 0};
    ASSERT_EQ(BXP_NO_ERR, bxp_client_send_msg_sync(h, AT_SERVICE_VSIM_REQ_V01, &late, sizeof late, &rr, sizeof rr, 5000));
    EXPECT_EQ(1, rr.resp.result);
    EXPECT_EQ(48, rr.resp.error);
    settle();
  }));
}

}  // namespace
