// The diagnostic requests of an application module, made from a real module
// thread: texts, formats, records and payloads are read from the module's
// own memory with the checked copies, results written back the same way, and
// anything the module does not own is refused with -1.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diag.h"
#include "diag_capture_port.h"
#include "diag_requests.h"
#include "ULogFront.h"
#include "diag_events.h"
#include "hw/hw.h"
#include "in_process_image.h"
#include "msg.h"
#include "plix.h"
#include "rtos/rtos_module.h"
#include "tiny_module.h"
#include "zelt.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::diagcap::exchange;
using testsupport::diagcap::take_packets;

constexpr uint32_t kModuleId = 0x44494147;  // "DIAG"

uintptr_t at(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Calls request with argument words placed in the module's memory.
struct Module {
  rtos_module_instance *m;
  uint8_t *data() const { return reinterpret_cast<uint8_t *>(m->data_start); }
  int32_t call(uint32_t req, uintptr_t p0, uintptr_t p1, std::initializer_list<uintptr_t> a = {}) const {
    auto *args = reinterpret_cast<uintptr_t *>(data() + 4096);
    size_t i = 0;
    for (uintptr_t v : a) args[i++] = v;
    for (; i < PLIX_ARG_WORDS; i++) args[i] = 0;
    return rtos_module_kernel_call(req, p0, p1, at(args));
  }
  char *text(size_t off, const char *s) const {
    char *t = reinterpret_cast<char *>(data() + off);
    std::strcpy(t, s);
    return t;
  }
};

std::string console() {
  std::string s(hw_console_snapshot(nullptr, 0) + 1, '\0');
  hw_console_snapshot(s.data(), s.size());
  return s;
}

bool console_has(const std::string &text) {
  for (int i = 0; i < 500; i++) {
    if (console().find(text) != std::string::npos) return true;
    zelt_sleep(10);
  }
  return false;
}

void in_module(void (*body)(rtos_module_instance *)) {
  const int code = testsupport::run_in_process_image(
      [body] { EXPECT_EQ(testsupport::with_tiny_module(kModuleId, "diagm", "/datatx/diagm.bin", body), 0); });
  EXPECT_EQ(code, 0);
}

void texts(rtos_module_instance *inst) {
  const Module mod{inst};
  const char *hello = mod.text(0, "hello from the module");
  EXPECT_EQ(mod.call(0x100A6, at(hello), std::strlen(hello)), 0);
  EXPECT_TRUE(console_has("MODULE diagm: hello from the module"));
  static const char kFirmwareText[] = "not the module's";
  EXPECT_EQ(mod.call(0x100A6, at(kFirmwareText), sizeof kFirmwareText - 1), -1);
  EXPECT_EQ(mod.call(0x100A6, at(hello), 0), -1);

  // Formatted here: numbers from the words, a %s from the module's memory.
  const char *fmt = mod.text(256, "n=%d u=%u x=%x c=%c s=[%s] 100%%");
  const char *arg = mod.text(512, "abc");
  EXPECT_EQ(mod.call(0x100A7, at(fmt), 0, {(uintptr_t)(uint32_t)-5, 7, 0xAB, 'z', at(arg)}), 0);
  EXPECT_TRUE(console_has("MODULE diagm: n=-5 u=7 x=ab c=z s=[abc] 100%"));

  // A %s the module does not own, one that runs off the end of its memory
  // unterminated, a format outside it, an unknown conversion, more
  // conversions than words: refused, and nothing reaches the console.
  char *tail = reinterpret_cast<char *>(inst->data_end - 3);  // its last four bytes
  std::memcpy(tail, "wxyz", 4);
  const char *one_s = mod.text(768, "s=%s");
  const char *bad_conv = mod.text(800, "%q");
  const char *eleven = mod.text(832, "%u%u%u%u%u%u%u%u%u%u%u");
  EXPECT_EQ(mod.call(0x100A7, at(one_s), 0, {at(kFirmwareText)}), -1);
  EXPECT_EQ(mod.call(0x100A7, at(one_s), 0, {at(tail)}), -1);
  EXPECT_EQ(mod.call(0x100A7, at(kFirmwareText), 0), -1);
  EXPECT_EQ(mod.call(0x100A7, at(bad_conv), 0, {1}), -1);
  EXPECT_EQ(mod.call(0x100A7, at(eleven), 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), -1);
  const std::string out = console();
  for (const char *never : {"s=not the", "s=wxyz", "MODULE diagm: 12345", "MODULE diagm: not"})
    EXPECT_EQ(out.find(never), std::string::npos) << never;

  // A long %s is cut at the message's bound, not past it.
  std::string big(600, 'q');
  const char *long_arg = mod.text(1024, big.c_str());
  EXPECT_EQ(mod.call(0x100A7, at(one_s), 0, {at(long_arg)}), 0);
  EXPECT_TRUE(console_has("MODULE diagm: s=" + std::string(198, 'q')));

  EXPECT_EQ(mod.call(0x100F9, 0, 0), -1);  // a number of the family with no request
}

TEST(DiagModuleRequests, MessagesComeOnlyFromTheModulesMemory) { in_module(texts); }

const Bytes *text_record(const std::vector<Bytes> &pk, uint8_t line, uint8_t count) {
  for (const Bytes &p : pk)
    if (p.size() > 20 && p[0] == 0x79 && p[12] == line && p[2] == count) return &p;
  return nullptr;
}

// The checked senders take a kernel constant or one in the calling module's
// own memory; a null constant, or the module's constant sent from a thread
// of no module, is refused with -1 and sends nothing. More than nine
// arguments are cut to nine.
void checked_senders(rtos_module_instance *inst) {
  const Module mod{inst};
  exchange({0x7D, 5, 0, 0, 0x1F, 0, 0, 0});
  take_packets();
  static const msg_const_type kKernel = {51, 7, MSG_LEGACY_HIGH, "kernel %u", "k.c"};
  auto *own = reinterpret_cast<msg_const_type *>(mod.data() + 2048);
  *own = {52, 7, MSG_LEGACY_HIGH, mod.text(2200, "own %u %u"), mod.text(2300, "m.c")};
  EXPECT_EQ(msg_send_checked(nullptr, 1, 1u), -1);
  EXPECT_EQ(msg_sprintf_checked(nullptr, 0), -1);
  EXPECT_EQ(msg_send_checked(&kKernel, 12, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u), 0);
  EXPECT_EQ(msg_send_checked(own, 2, 5u, 6u), 0);
  EXPECT_EQ(msg_sprintf_checked(own, 1, 7u), 0);
  iot_common_log(MSG_LEGACY_HIGH, 0, "iot %d", 5);  // its constant lies on this module thread's stack
  int foreign = 0;
  std::thread([&] { foreign = msg_send_checked(own, 1, 9u) + msg_sprintf_checked(own, 0); }).join();
  EXPECT_EQ(foreign, -2);
  zelt_sleep(30);
  const auto pk = take_packets();
  const Bytes *nine = text_record(pk, 51, 9);
  ASSERT_NE(nine, nullptr);
  for (uint32_t i = 0; i < 9; i++) EXPECT_EQ(testsupport::diagcap::rd32(*nine, 20 + 4 * i), i + 1);
  const Bytes *two = text_record(pk, 52, 2);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(testsupport::diagcap::rd32(*two, 24), 6u);
  const Bytes *formatted = text_record(pk, 52, 0);
  ASSERT_NE(formatted, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char *>(formatted->data() + 20), "own 7 0");
  EXPECT_EQ(text_record(pk, 52, 1), nullptr);
  bool iot = false;
  for (const Bytes &p : pk)
    iot |= p.size() > 26 && p[0] == 0x79 && p[12] == 0 && p[13] == 0 && p[2] == 0 &&
           std::strcmp(reinterpret_cast<const char *>(p.data() + 20), "iot 5") == 0;
  EXPECT_TRUE(iot);
}

TEST(DiagModuleRequests, CheckedSendersRefuseNullAndForeignConstants) { in_module(checked_senders); }

void records(rtos_module_instance *inst) {
  const Module mod{inst};
  uint8_t *d = mod.data();

  // Delayed-response ids are written into the module's memory, one after another.
  auto *id = reinterpret_cast<uint16_t *>(d + 16);
  ASSERT_EQ(mod.call(0x10097, at(id), 0), 0);
  const uint16_t first = *id;
  ASSERT_EQ(mod.call(0x10097, at(id), 0), 0);
  EXPECT_EQ(*id, (uint16_t)(first + 1));
  uint16_t firmware_id = 0;
  EXPECT_EQ(mod.call(0x10097, at(&firmware_id), 0), -1);
  EXPECT_EQ(firmware_id, 0);

  // The header fields of a record in the module's memory.
  uint8_t *rec = d + 64;
  std::memset(rec, 0, 40);
  for (int k = 12; k < 40; k++) rec[k] = (uint8_t)k;
  ASSERT_EQ(mod.call(0x100B7, at(rec), 40), 0);
  ASSERT_EQ(mod.call(0x100B8, at(rec), 0x115F), 0);
  ASSERT_EQ(mod.call(0x100B9, at(rec), 0x44332211, {0x88776655}), 0);
  EXPECT_EQ(Bytes(rec, rec + 12), (Bytes{40, 0, 0x5F, 0x11, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
  EXPECT_EQ(mod.call(0x100B7, inst->data_end - 6, 40), -1);
  uint8_t firmware_rec[12] = {};
  EXPECT_EQ(mod.call(0x100B8, at(firmware_rec), 0x115F), -1);
  EXPECT_EQ(firmware_rec[2], 0);

  // Submitted whole: all 40 bytes the header states.
  EXPECT_EQ(mod.call(0x100BA, 0x115F, 0), 0);
  EXPECT_EQ(mod.call(0x100BA, 0x1160, 0), -1);
  ASSERT_EQ(mod.call(0x100B6, at(rec), 0), 0);
  // A record whose stated length runs past the module's memory.
  uint8_t *end_rec = reinterpret_cast<uint8_t *>(inst->data_end - 16);
  std::memcpy(end_rec, rec, 12);
  EXPECT_EQ(mod.call(0x100B6, at(end_rec), 0), -1);

  // Events, with and without payload; a payload outside the module is refused.
  EXPECT_EQ(mod.call(0x100C6, 0x6D8, 0), 0);
  EXPECT_EQ(mod.call(0x100C7, 0x6D9, 0, {0}), 0);
  const uint8_t *payload = reinterpret_cast<uint8_t *>(mod.text(256, "\x01\x02\x03"));
  EXPECT_EQ(mod.call(0x100C7, 0x6DA, 3, {at(payload)}), 0);
  static const uint8_t kFirmwarePayload[3] = {9, 9, 9};
  EXPECT_EQ(mod.call(0x100C7, 0x6DB, 3, {at(kFirmwarePayload)}), -1);

  // A response packet the module built; one shorter than its header, or not a
  // subsystem packet, is refused.
  const uint8_t pkt[] = {0x4B, 0x7F, 0x01, 0x00, 0xAA};
  std::memcpy(d + 300, pkt, sizeof pkt);
  EXPECT_EQ(mod.call(0x10098, at(d + 300), sizeof pkt), 0);
  EXPECT_EQ(mod.call(0x10098, at(d + 300), 3), -1);
  const uint8_t version_rsp[] = {0x00, 0x01};  // only subsystem packets come from modules
  std::memcpy(d + 320, version_rsp, sizeof version_rsp);
  EXPECT_EQ(mod.call(0x10098, at(d + 320), sizeof version_rsp), -1);
}

const Bytes *find(const std::vector<Bytes> &pkts, uint8_t code, uint16_t key) {
  for (const Bytes &p : pkts) {
    if (p.empty() || p[0] != code) continue;
    if (code == 0x10 && p.size() >= 8 && (p[6] | p[7] << 8) == key) return &p;
    if (code == 0x4B && p.size() >= 2 && p[1] == key) return &p;
  }
  return nullptr;
}

std::optional<testsupport::diagcap::Event> find_event(const std::vector<Bytes> &pkts, uint16_t id) {
  for (const auto &e : testsupport::diagcap::events_of(pkts))
    if (e.id == id) return e;
  return std::nullopt;
}

TEST(DiagModuleRequests, RecordsEventsAndPacketsReachThePort) {
  const int code = testsupport::run_in_process_image([] {
    Bytes logs_on = {0x73, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0x60, 0x01, 0, 0};
    logs_on.resize(logs_on.size() + 352 / 8, 0);
    logs_on[16 + 0x15F / 8] = (uint8_t)(1u << (0x15F % 8));  // equipment 1 item 0x15F only
    exchange(logs_on);
    exchange({0x60, 1});  // event reporting on
    EXPECT_EQ(testsupport::with_tiny_module(kModuleId, "diagm", "/datatx/diagm.bin", records), 0);
    std::vector<Bytes> pk;
    for (int i = 0; i < 200 && !(find_event(pk, 0x6DA) && find(pk, 0x10, 0x115F) && find(pk, 0x4B, 0x7F)); i++) {
      auto more = exchange({0x00});
      pk.insert(pk.end(), more.begin(), more.end());
    }
    const Bytes *log = find(pk, 0x10, 0x115F);
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(log->size(), 4u + 40);
    EXPECT_EQ(Bytes(log->begin() + 8, log->begin() + 16), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
    EXPECT_EQ(log->back(), 39);
    ASSERT_TRUE(find_event(pk, 0x6D8));
    const auto bare = find_event(pk, 0x6D9);
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->payload.empty());
    const auto with = find_event(pk, 0x6DA);
    ASSERT_TRUE(with);
    EXPECT_EQ(with->payload, (Bytes{1, 2, 3}));
    EXPECT_FALSE(find_event(pk, 0x6DB));
    const Bytes *rsp = find(pk, 0x4B, 0x7F);
    ASSERT_NE(rsp, nullptr);
    EXPECT_EQ(*rsp, (Bytes{0x4B, 0x7F, 0x01, 0x00, 0xAA}));
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
