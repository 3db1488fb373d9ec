// The ADC and temperature-sensor requests of application modules in the
// booted image: a channel found by name and read, the families' codes,
// handles that serve only the module that opened them, and a stopped
// module's handles closed for it.
#include <gtest/gtest.h>

#include <cstring>

#include "hw/vadc.h"
#include "in_process_image.h"
#include "plix.h"
#include "rtos/rtos_module.h"
#include "run/control.h"
#include "tiny_module.h"
#include "zelt_txm.h"

using testsupport::run_in_process_image;

namespace {

constexpr uint32_t kAdcOpen = 0x101F4, kAdcClose = 0x101F5, kAdcChannel = 0x101F6, kAdcRead = 0x101F7;
constexpr uint32_t kTsOpen = 0x10226, kTsCount = 0x10227, kTsTemp = 0x10228, kTsCheck = 0x10229, kTsClose = 0x1022A;
// Size of the handle table that the modules share. The fill test below relies on it: one slot held
// by A plus nine opened by B make ten. As an index, 10 is the first value out of range.
constexpr uint32_t kAdcSlots = 10;

// The two parameters go straight through. Requests that need more get, in args, the address of a
// block of PLIX_ARG_WORDS words; the default stands for no block.
int32_t call(uint32_t req, uintptr_t p0, uintptr_t p1, uintptr_t args = PLIX_NO_ARGS) {
  return rtos_module_kernel_call(req, p0, p1, args);
}

uintptr_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Scratch words of a module's data: [0] the handle's address word, [1] the
// handle, then a channel name, its properties, a result and the argument
// words of a request.
struct AdcScratch {
  uint32_t handle_addr;
  uint32_t handle;
  char name[32];
  // Filled by the channel request and passed to the read. The word at offset 4 selects the
  // channel, which the test overwrites to force an index error.
  uint8_t props[8];
  uint8_t result[32];
  uintptr_t args[PLIX_ARG_WORDS];
  uintptr_t callback_record[3];
};

// Lays the scratch over the start of the module's own data, since requests refuse pointers outside
// the module's memory. Each call wipes it, including any handle kept there, so a handle needed
// later has to be copied out first.
AdcScratch *scratch(rtos_module_instance *m) {
  auto *s = reinterpret_cast<AdcScratch *>(m->data_start);
  std::memset(s, 0, sizeof *s);
  // Narrowed to 32 bits, so the module's data must lie at an address that fits in one word.
  s->handle_addr = (uint32_t)addr(&s->handle);
  return s;
}

// Open goes through two levels: the parameter points to handle_addr, which in turn says where the
// new handle is to be written.
int32_t adc_open(AdcScratch *s) { return call(kAdcOpen, addr(&s->handle_addr), 0); }

// Takes the handle word as a parameter so that forged words can be tried as well. It overwrites
// s->handle and args[0], and expects props to be filled already by the channel request.
int32_t adc_read(AdcScratch *s, uint32_t handle_word) {
  s->handle = handle_word;
  s->args[0] = addr(s->result);
  return call(kAdcRead, addr(&s->handle), addr(s->props), addr(s->args));
}

// The top byte is widened to unsigned before the shift, because a value of 0x80 or more would not
// fit a signed int. The bytes FF FF FF FF give -1.
int32_t le32(const uint8_t *p) { return (int32_t)(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24); }

TEST(AdcTsensModules, AdcChannelReadByNameAndTheFamilysCodes) {
  EXPECT_EQ(0, run_in_process_image([] {
              static uint8_t rec_a[ZELT_MODULE_INSTANCE_BYTES], rec_b[ZELT_MODULE_INSTANCE_BYTES];
              rtos_module_instance *a = testsupport::tiny_module_started(0x41444341, "adca", rec_a);
              rtos_module_instance *b = testsupport::tiny_module_started(0x41444342, "adcb", rec_b);
              ASSERT_NE(nullptr, a);
              ASSERT_NE(nullptr, b);
              hw_vadc_register_control_commands();  // the in-process board registers none
              // The reading is set before any module asks for it: 30000 here comes back as 30 in
              // the result's second word.
              ASSERT_NE(control::execute("adc set pa_therm 30000").find("\"ok\":true"), std::string::npos);
              // Lives outside the module lambdas so that B can later try A's handle, and so that
              // the reused slot can be compared with it.
              uint32_t ha = 0;
              ASSERT_TRUE(testsupport::run_on_module_thread(a, [&](rtos_module_instance *m) {
                AdcScratch *s = scratch(m);
                EXPECT_EQ(-2, call(kAdcOpen, 0, 0));
                ASSERT_EQ(0, adc_open(s));
                ha = s->handle;
                // The first slot gives 0x599, and other slots are reached by XOR of their index
                // with that word, as the forged handles below do.
                EXPECT_EQ(0x599u, ha);
                std::strcpy(s->name, "PA_THERM");
                s->args[0] = addr(s->props);
                ASSERT_EQ(0, call(kAdcChannel, addr(&s->handle), addr(s->name), addr(s->args)));
                ASSERT_EQ(0, adc_read(s, ha));
                EXPECT_EQ(1, le32(s->result));       // valid
                EXPECT_EQ(30, le32(s->result + 4));  // degrees
                // The known name plus one character: a lookup that compared only the first eight
                // characters would accept it.
                std::strcpy(s->name, "PA_THERM1");
                EXPECT_EQ(-1, call(kAdcChannel, addr(&s->handle), addr(s->name), addr(s->args)));
                // The front driver's codes, translated: a channel index past the
                // device's count is its 2.
                testsupport::put_le32(s->props, 4, 200);
                EXPECT_EQ(-190016, adc_read(s, ha));
                // 0x599 ^ 10 is 0x593, which decodes to index 10, one past the last slot. That is
                // answered with -8, while an index within the table whose slot is empty gets -2.
                EXPECT_EQ(-8, adc_read(s, 0x599 ^ kAdcSlots));
                EXPECT_EQ(-2, adc_read(s, 0x599 ^ 3));  // an empty slot
                EXPECT_EQ(-2, call(kAdcRead, addr(&s->handle), 0, addr(s->args)));
                EXPECT_EQ(-2, call(kAdcRead, 0x10, addr(s->props), addr(s->args)));  // not the module's memory
                for (uint32_t r : {0x101F8u, 0x101F9u, 0x101FBu}) EXPECT_EQ(-8, call(r, 0, 0)) << std::hex << r;
                EXPECT_EQ(-1, call(0x101FDu, 0, 0));
                // The callback requests are not provided, but the record
                // gets the trampoline registered for it.
                const uintptr_t code = m->code_start + testsupport::kTinyModuleEntryOffset;
                s->callback_record[2] = code;
                s->args[3] = code;
                EXPECT_EQ(-8, call(0x101FAu, 0, addr(s->callback_record), addr(s->args)));
                EXPECT_NE(code, s->callback_record[2]);
                EXPECT_NE(0u, s->callback_record[2]);
              }));
              ASSERT_TRUE(testsupport::run_on_module_thread(b, [&](rtos_module_instance *m) {
                // A's handle is not B's.
                AdcScratch *s = scratch(m);
                testsupport::put_le32(s->props, 0, 0);
                EXPECT_EQ(-8, adc_read(s, ha));
                s->handle = ha;
                EXPECT_EQ(-8, call(kAdcClose, addr(&s->handle), 0));
                // Nine more slots, then the table is full.
                uint32_t mine[kAdcSlots - 1];
                for (uint32_t &h : mine) {
                  ASSERT_EQ(0, adc_open(s));
                  h = s->handle;
                }
                EXPECT_EQ(-8, adc_open(s));
                for (uint32_t h : mine) {
                  s->handle = h;
                  EXPECT_EQ(0, call(kAdcClose, addr(&s->handle), 0));
                }
                // s->handle still holds the last handle closed, so this names a slot that is now
                // empty: -2, not the -8 given for another module's handle.
                EXPECT_EQ(-2, call(kAdcClose, addr(&s->handle), 0));  // twice
              }));
              // A stops with its handle open: its slot is freed.
              rtos_module_stop(a);
              ASSERT_TRUE(testsupport::run_on_module_thread(b, [&](rtos_module_instance *m) {
                AdcScratch *s = scratch(m);
                ASSERT_EQ(0, adc_open(s));
                // B closed its nine and the stop freed A's, so the table is empty and the first
                // slot is handed out again. Handle words therefore repeat over time and don't
                // identify one particular open.
                EXPECT_EQ(ha, s->handle);
                EXPECT_EQ(0, call(kAdcClose, addr(&s->handle), 0));
              }));
              rtos_module_stop(b);
            }));
}

TEST(AdcTsensModules, TemperatureSensorHandlesAndCodes) {
  EXPECT_EQ(0, run_in_process_image([] {
              static uint8_t rec_a[ZELT_MODULE_INSTANCE_BYTES], rec_b[ZELT_MODULE_INSTANCE_BYTES];
              rtos_module_instance *a = testsupport::tiny_module_started(0x54534E41, "tsa", rec_a);
              rtos_module_instance *b = testsupport::tiny_module_started(0x54534E42, "tsb", rec_b);
              ASSERT_NE(nullptr, a);
              ASSERT_NE(nullptr, b);
              uint32_t ha = 0;
              ASSERT_TRUE(testsupport::run_on_module_thread(a, [&](rtos_module_instance *m) {
                // Words of the module's data: [0] the handle, [1] the sensor count, [2] the
                // temperature, and from [4] the argument block. Starting at byte 16 keeps that
                // block aligned for 8-byte words, which byte 12 would not.
                auto *w = reinterpret_cast<uint32_t *>(m->data_start);
                std::memset(w, 0, 64);
                EXPECT_EQ(-2, call(kTsOpen, 0, 0));
                EXPECT_EQ(-2, call(kTsOpen, 0x10, 0));  // not the module's memory
                // Unlike the ADC open, this takes the handle's address directly, and the later
                // requests take the handle by value instead of a pointer to it.
                ASSERT_EQ(0, call(kTsOpen, addr(&w[0]), 0));
                ha = w[0];
                EXPECT_EQ(0x12Cu, ha);
                ASSERT_EQ(0, call(kTsCount, ha, addr(&w[1])));
                EXPECT_EQ(5u, w[1]);
                uintptr_t args[PLIX_ARG_WORDS] = {};
                auto *margs = reinterpret_cast<uintptr_t *>(w + 4);
                std::memcpy(margs, args, sizeof args);
                margs[0] = addr(&w[2]);
                // With five sensors counted, 4 is the highest index that works; 9 below is past
                // the end.
                ASSERT_EQ(0, call(kTsTemp, ha, 4, addr(margs)));
                // The words are unsigned, so the cast is needed for a reading below zero to
                // compare correctly. The bounds are exclusive: -39 to 124 passes.
                EXPECT_GT((int32_t)w[2], -40);
                EXPECT_LT((int32_t)w[2], 125);
                EXPECT_EQ(0, call(kTsCheck, ha, 4));
                EXPECT_EQ(-8, call(kTsCheck, ha, 9));  // no such sensor: the driver's 4
                for (uint32_t bad : {0u, 0x12Fu, 0x12Du})
                  EXPECT_EQ(-2, call(kTsCount, bad, addr(&w[1]))) << std::hex << bad;
                EXPECT_EQ(-1, call(0x1022Bu, ha, 0));
              }));
              ASSERT_TRUE(testsupport::run_on_module_thread(b, [&](rtos_module_instance *m) {
                auto *w = reinterpret_cast<uint32_t *>(m->data_start);
                // Another module's handle gets -2 here, the same as a malformed one, where the ADC
                // family answers -8.
                EXPECT_EQ(-2, call(kTsCount, ha, addr(&w[1])));
                EXPECT_EQ(-2, call(kTsClose, ha, 0));
              }));
              rtos_module_stop(a);  // its handle is closed, its driver context given back
              ASSERT_TRUE(testsupport::run_on_module_thread(b, [&](rtos_module_instance *m) {
                auto *w = reinterpret_cast<uint32_t *>(m->data_start);
                ASSERT_EQ(0, call(kTsOpen, addr(&w[0]), 0));
                // The same word as A's first open shows that stopping A released its slot, though
                // A never closed the handle itself.
                EXPECT_EQ(ha, w[0]);
                EXPECT_EQ(0, call(kTsClose, w[0], 0));
                EXPECT_EQ(-2, call(kTsClose, w[0], 0));
              }));
              rtos_module_stop(b);
            }));
}

}  // namespace
