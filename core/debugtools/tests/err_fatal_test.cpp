// The error-fatal path seen from outside: each case raises a fatal error in
// a child process whose reset handler (the boot loader's place) prints what
// the crash record and the watchdog hold at the moment of the reset.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "HALdog.h"
#include "err.h"
#include "hw/hw.h"
#include "hw/watchdog.h"
#include "kernel_harness.h"
#include "sys_power_dal.h"

namespace {

uint32_t rd32(uint32_t off) {
  const uint8_t *b = err_crash_record() + off;
  return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}
uint64_t rd64(uint32_t off) { return rd32(off) | (uint64_t)rd32(off + 4) << 32; }
std::string text(uint32_t off, size_t size) {
  const char *p = reinterpret_cast<const char *>(err_crash_record() + off);
  return std::string(p, strnlen(p, size));
}
uint8_t slot_called(uint32_t i) { return err_crash_record()[ERR_CR_CRASH_CB + i * ERR_CR_CRASH_CB_SLOT + 4]; }

std::string g_order;
uint32_t g_first_thread;

// Printed by the reset, i.e. at the bite.
void report(int code) {
  hw_watchdog_state wd;
  hw_watchdog_state_get(&wd);
  err_state_view st;
  err_state_get(&st);
  std::string called;
  for (uint32_t i = 0; i < ERR_CRASH_CB_SLOTS; i++) called += (char)('0' + slot_called(i));
  const bool ticks_ordered = rd64(ERR_CR_ENTRY_TICKS) <= rd64(ERR_CR_PREFLUSH_TICKS) &&
                             rd64(ERR_CR_PREFLUSH_TICKS) <= rd64(ERR_CR_CALLBACKS_DONE_TICKS) &&
                             rd64(ERR_CR_CALLBACKS_DONE_TICKS) <= rd64(ERR_CR_RESET_TICKS);
  std::fprintf(stderr,
               "REC hdr=%u,%u,%u,%u,%u,%u line=%u file=<%s> msg=<%s> p=%u,%u,%u r4=%u r5=%u "
               "aux=<%s> entry=%s ordered=%d called=%s order=%s bites=%u wden=%u wdbite=%u "
               "sfr=<%s> ver=<%s> samethread=%d code=%d\n",
               rd32(ERR_CR_FORMAT_VERSION), err_crash_record()[ERR_CR_CPU_KIND],
               rd32(ERR_CR_CPU_VERSION), err_crash_record()[ERR_CR_OS_KIND],
               rd32(ERR_CR_OS_VERSION), rd32(ERR_CR_RECORD_KIND), rd32(ERR_CR_LINE),
               text(ERR_CR_FILE, ERR_CR_FILE_SIZE).c_str(),
               text(ERR_CR_MESSAGE, ERR_CR_MESSAGE_SIZE).c_str(), rd32(ERR_CR_PARAM),
               rd32(ERR_CR_PARAM + 4), rd32(ERR_CR_PARAM + 8), rd32(ERR_CR_REGS + 4 * 4),
               rd32(ERR_CR_REGS + 5 * 4), text(ERR_CR_AUX_MESSAGE, ERR_CR_AUX_MESSAGE_SIZE).c_str(),
               rd64(ERR_CR_ENTRY_TICKS) ? "set" : "none", ticks_ordered ? 1 : 0, called.c_str(),
               g_order.c_str(), wd.bites, wd.enable, wd.bite_time,
               st.sfr_buffer ? st.sfr_buffer : "", text(ERR_CR_IMAGE_VERSION, 128).c_str(),
               g_first_thread == 0 || rd32(ERR_CR_THREAD_ID) == g_first_thread, code);
  std::fflush(stderr);
  _exit(code);
}

void arm() {
  hw_set_reset_handler(report);
  ktest::echo_console();
}

// The system power driver, which err_init attaches first.
void register_power_driver() {
  static const DalDriverRecord *const kDrivers[] = {&sys_power_dal_driver};
  static const DalDriverList kList{1, kDrivers};
  DALSYS_Init();
  (void)DALSYS_RegisterDriverList(&kList);
}

// Runs body on a kernel thread after err_init.
void after_init(std::function<void()> body, bool power_driver = true) {
  ktest::run_in_kernel([&] {
    if (power_driver) register_power_driver();
    err_init();
    g_first_thread = 0;
    body();
  });
}

void cb(char c) { g_order += c; }
template <char C>
void cb_n() {
  cb(C);
}

class ErrFatal : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void nested_cb() {
  cb('n');
  ERR_FATAL_AT("nested", 5, 9, 9, 9);
}

void fatal_before_init() {
        arm();
        err_fatal_cb_register(cb_n<'x'>);
        ERR_FATAL_AT("zelt_test", 77, 1, 2, 3);
      }

// err_init finds no power driver: the service stays as before err_init.
void fatal_without_power_driver() {
        arm();
        after_init([] {
          err_fatal_cb_register(cb_n<'x'>);
          ERR_FATAL_AT("zelt_test", 77, 1, 2, 3);
        }, false);
      }

void fatal_with_ten_callbacks() {
        arm();
        after_init([] {
          EXPECT_EQ(1, err_fatal_cb_register(cb_n<'0'>));
          EXPECT_EQ(1, err_fatal_cb_register(cb_n<'1'>));
          EXPECT_EQ(1, err_fatal_cb_register(cb_n<'2'>));
          EXPECT_EQ(1, err_fatal_cb_register(cb_n<'3'>));
          EXPECT_EQ(1, err_fatal_cb_register(cb_n<'4'>));
          EXPECT_EQ(1, err_fatal_cb_register(cb_n<'5'>));
          EXPECT_EQ(1, err_fatal_cb_register(cb_n<'6'>));
          EXPECT_EQ(1, err_fatal_cb_register(cb_n<'7'>));
          EXPECT_EQ(1, err_fatal_cb_register(cb_n<'8'>));
          EXPECT_EQ(1, err_fatal_cb_register(cb_n<'9'>));
          if (err_fatal_cb_register(cb_n<'X'>) != 0) std::fprintf(stderr, "ELEVENTH TAKEN\n");
          err_set_preflush_callback(cb_n<'p'>);
          ERR_FATAL_AT("dog", 1620, 0, 5, 7);
        });
      }

void fatal_in_callback() {
        arm();
        after_init([] {
          g_first_thread = hw_phys_addr(rtos_thread_identify());
          if (!g_first_thread)
            g_first_thread = (uint32_t)reinterpret_cast<uintptr_t>(rtos_thread_identify());
          err_fatal_cb_register(nested_cb);
          err_fatal_cb_register(cb_n<'z'>);
          ERR_FATAL_AT("first", 10, 1, 1, 1);
        });
      }

void fatal_with_long_file() {
        arm();
        after_init([] {
          ERR_FATAL_AT("abcdefghij0123456789abcdefghij0123456789abcdefghijKLMNOPQRST", 3, 4, 5, 6);
        });
      }

void stack_guard_failure() {
        arm();
        __stack_chk_fail();
      }

void fatal_with_text_format() {
        arm();
        static const err_const_type rec = {12, "bad %s format %d", "zelt_test"};
        err_fatal(&rec, 1, 2, 3);
      }

// Before err_init, and after an err_init that found no system power
// driver, alike.
TEST_F(ErrFatal, BeforeInitWritesHeaderAndSnapshotAndBitesWithoutCallbacks) {
  for (void (*body)() : {fatal_before_init, fatal_without_power_driver})
    EXPECT_EXIT(body(),
        ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE),
        "ERR_FATAL zelt_test:77 Error Fatal, parameters: 1 2 3(.|\n)*"
        "REC hdr=1,1,1,2,1,4 line=77 file=<zelt_test> msg=<Error Fatal, parameters: %d %d %d> "
        "p=1,2,3 r4=[1-9][0-9]* r5=1 aux=<> entry=none ordered=1 called=0000000000 order= "
        "bites=1 wden=1 wdbite=1 sfr=<>");
}

TEST_F(ErrFatal, AfterInitRunsTheTenCallbacksInOrderAndWritesTheFailureReason) {
  EXPECT_EXIT(fatal_with_ten_callbacks(),
      ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE),
      "REC hdr=1,1,1,2,1,4 line=1620 file=<dog> msg=<Error Fatal, parameters: %d %d %d> "
      "p=0,5,7 r4=[0-9]+ r5=0 aux=<> entry=set ordered=1 called=1111111111 order=p0123456789 "
      "bites=1 wden=1 wdbite=1 sfr=<dog:1620:Error Fatal, parameters: 0 5 7> "
      "ver=<IMAGE_VERSION_STRING=[^>]+>");
}

TEST_F(ErrFatal, FatalErrorInACallbackRecordsTheNestedErrorAndBitesAtOnce) {
  EXPECT_EXIT(fatal_in_callback(),
      ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE),
      "ERR_FATAL first:10(.|\n)*ERR_FATAL nested:5(.|\n)*"
      "REC .* line=5 file=<nested> .* p=9,9,9 .* aux=<" ERR_REENTRANCY_TEXT "> .* "
      "called=1000000000 order=n bites=1 .* sfr=<first:10:Error Fatal, parameters: 1 1 1> "
      ".* samethread=1");
}

TEST_F(ErrFatal, FailureReasonIsKeptAfterAPeerReasonAndLongFileNamesAreCut) {
  // A 60-character file name: the record keeps 49 characters, and so does
  // the failure reason.
  EXPECT_EXIT(fatal_with_long_file(),
      ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE),
      "file=<abcdefghij0123456789abcdefghij0123456789abcdefghi> .*"
      "sfr=<abcdefghij0123456789abcdefghij0123456789abcdefghi:3:Error Fatal, parameters: 4 >");
}

TEST_F(ErrFatal, StackGuardFailureNamesZeltInitLine98) {
  EXPECT_EXIT(stack_guard_failure(),
      ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "line=98 file=<zelt_init> .* p=0,0,0");
}

TEST_F(ErrFatal, FormatWithTextConversionsIsNotExpanded) {
  // The three words are integers; a stray %s in a call site's format must
  // not make them pointers.
  EXPECT_EXIT(fatal_with_text_format(),
      ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "ERR_FATAL zelt_test:12 bad %s format %d");
}

TEST_F(ErrFatal, RecordLiesAtItsFixedPlaceInSimulatedRam) {
  hw_board_init();
  EXPECT_NE(0u, err_crash_record_pa());
  EXPECT_EQ(err_crash_record(), hw_phys_ptr(err_crash_record_pa(), ERR_CRASH_RECORD_SIZE));
}

}  // namespace

namespace {

// The modem's side of the state bits: it acknowledges at the third read.
uint32_t g_peer_reads = 0;
void set_local_bits(uint32_t bits) { g_order += "S" + std::to_string(bits); }
uint32_t read_peer_bits() {
  g_order += 'R';
  return ++g_peer_reads >= 3 ? 0x8u : 0u;
}
const err_sys_m_hooks kStateBitHooks = {nullptr, read_peer_bits, nullptr, nullptr, set_local_bits};

void fatal_with_state_bits() {
  arm();
  after_init([] {
    err_set_sys_m_hooks(&kStateBitHooks);
    ERR_FATAL_AT("bits", 4, 0, 0, 0);
  });
}

}  // namespace

namespace {

// The shared event log's writer: each event as "L<log> <id> <text of the
// first five words> <sixth word> cb<lock>;".
void smem_writer(uint32_t log, uint32_t id, uint32_t, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                 uint32_t a5, uint32_t a6, uint32_t cb) {
  char text[21] = {};
  const uint32_t w[5] = {a1, a2, a3, a4, a5};
  for (int i = 0; i < 20; i++) text[i] = (char)(w[i / 4] >> (8 * (i % 4)));
  char line[96];
  std::snprintf(line, sizeof line, "L%u %x <%s> %u cb%u;", log, id, text, a6, cb);
  g_order += line;
}

void fatal_with_smem_log() {
  arm();
  after_init([] {
    err_set_smem_log_writer(smem_writer);
    ERR_FATAL_AT("a_file_name_longer_than_twenty", 12, 0, 0, 0);
  });
}

}  // namespace

// The thread and the place go to the shared event log 0 with the callback
// lock, each text cut at 20 bytes.
TEST_F(ErrFatal, WritesTheThreadAndThePlaceToTheSharedEventLog) {
  EXPECT_EXIT(fatal_with_smem_log(), ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE),
              "order=L0 60002 <[^>]+> [1-9][0-9]* cb1;L0 60001 <a_file_name_longer_t> 12 cb1; ");
}

TEST_F(ErrFatal, SignalsTheModemOnItsStateBitAndWaitsForItsAcknowledgement) {
  EXPECT_EXIT(fatal_with_state_bits(), ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "order=S1RRR ");
}
