// The debug agent in the booted image: scripts put into the built-in
// buffer and run, their result codes and log lines; the instructions'
// effects on the trace blocks and masks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "debugagent.h"
#include "diag_capture_port.h"
#include "efs.h"
#include "hw/hw.h"
#include "hw/trace.h"
#include "in_process_image.h"
#include "vorx.h"

namespace {

// Filled by hook and emptied by run_script, so after a run it holds the lines of that run alone. A
// test that runs the agent without run_script has to set the hook and clear the list itself.
std::vector<std::string> g_log;
void hook(uint32_t level, const char *line) {
  // Lines of level 4 are left out, so an expectation can never be met by one of them.
  if (level != 4) g_log.emplace_back(line);
}

// Runs text as the built-in buffer: the run's result.
int run_script(const std::string &text) {
  char *buf = debugagent_config_buffer();
  // The whole buffer is zeroed first; otherwise the tail of a longer earlier script would follow a
  // shorter one and be run as well.
  std::memset(buf, 0, DA_BUFFER_BYTES);
  // The copy stops at the buffer's size. A script shorter than the buffer is ended by the zeros
  // behind it; one that fills it has no terminator.
  std::memcpy(buf, text.data(), text.size() < DA_BUFFER_BYTES ? text.size() : DA_BUFFER_BYTES);
  g_log.clear();
  debugagent_log_hook_set(hook);
  return debugagentconfiginit();
}
bool logged(const std::string &line) {
  // Whole lines are compared, not parts of them, so an expected line must match the agent's text
  // to the last character.
  for (const auto &l : g_log)
    if (l == line) return true;
  return false;
}
std::string all_log() {
  // Joins the captured lines for failure messages, so that a failed row shows what the agent did.
  std::string s;
  for (const auto &l : g_log) s += l + "\n";
  return s;
}

// Runs the body inside the booted image and demands that it ends with 0. Agent settings and trace
// state persist from one script to the next within a body, so the order of scripts matters there.
void run(const std::function<void()> &body) { ASSERT_EQ(testsupport::run_in_process_image(body), 0); }

// A run's result packs two codes: the reader's in the low byte and the parser's in the byte above.
// A plain 2 is therefore a reader error, 2 << 8 a parser error with reader result 0, and 1 the
// normal end.
constexpr int kEndOfText = 1;  // reader result 1 at the end of the text, parser result 0

TEST(DebugAgent, TheDeliveredBufferNestsTheDefaultFileAndEnds) {
  run([] {
    debugagent_log_hook_set(hook);
    g_log.clear();
    // Called directly and not through run_script, which would overwrite the delivered text that
    // this test is about.
    EXPECT_EQ(debugagentconfiginit(), kEndOfText);
    for (const char *l : {"Using buffered cfg", "No Cfg file specified.", "DA end instruction.", "Config done."})
      EXPECT_TRUE(logged(l)) << l << "\n" << all_log();
    // Pins the length of the delivered text, and shows that the run has not cut or altered its
    // length. A change to that text has to be matched here.
    EXPECT_EQ(std::strlen(debugagent_config_buffer()), 6174u);
  });
}

// Asked for, the log goes to "agent_log.txt" too, made anew by each run;
// when the file cannot be made the run says so and goes on.
TEST(DebugAgent, TheLogFileWhenAskedFor) {
  run([] {
    auto file = [] {
      char buf[512] = {};
      const int fd = efs_open("/agent_log.txt", EFS_O_RDONLY, 0);
      if (fd < 0) return std::string("<none>");
      const int32_t n = efs_read(fd, buf, sizeof buf - 1);
      efs_close(fd);
      return std::string(buf, n > 0 ? (size_t)n : 0);
    };
    EXPECT_EQ(run_script("end\n"), kEndOfText);
    EXPECT_EQ(file(), "<none>");
    // The setting stays on for all later runs until it is switched off at the end of this test.
    debugagent_log_to_file_set(1);
    EXPECT_EQ(run_script("delay 1\nend\n"), kEndOfText);
    EXPECT_EQ(file(), "Agent starting config.\nUsing buffered cfg\nInstruction: delay 1\nDA delaying\n"
                      "Instruction: end\nDA end instruction.\nConfig done.\n");
    // This script has no delay instruction, so the word can be in the file only if the previous
    // run's text was kept.
    EXPECT_EQ(run_script("end\n"), kEndOfText);
    EXPECT_EQ(file().find("delay"), std::string::npos);
    // A directory of the same name makes creating the log file fail. The file has to go first,
    // because a directory cannot be made over an existing name.
    ASSERT_EQ(efs_unlink("/agent_log.txt"), 0);
    ASSERT_EQ(efs_mkdir("/agent_log.txt", 0755), 0);
    EXPECT_EQ(run_script("end\n"), kEndOfText);
    // The failure affects only the file: the hook still receives the lines, and the run reaches
    // its normal end.
    EXPECT_TRUE(logged("Agent unable to open a log file.")) << all_log();
    EXPECT_TRUE(logged("Config done.")) << all_log();
    debugagent_log_to_file_set(0);
    (void)efs_rmdir("/agent_log.txt");
  });
}

TEST(DebugAgent, ReaderTokenizerAndNesting) {
  run([] {
    struct Case {
      const char *what;
      std::string script;
      int result;
      const char *line;  // a log line the run must have written, or null
    };
    // "odl start #" is 11 characters, and 117 more make exactly 128, the longest line accepted.
    // One further x in the next row is refused.
    const std::string l128 = "odl start #" + std::string(117, 'x');
    // An overlong line is caught by the reader, giving a plain 2, while a thirteenth word is
    // caught by the parser, giving 2 << 8. In the nesting row the script names the buffer it is
    // read from, so every level opens the same text again until the limit of 4 sources stops it.
    const Case kCases[] = {
        {"a 128-character line", l128 + "\n", kEndOfText, "DA: odl start"},
        {"129 characters", l128 + "x\n", 2, "Agent max line len of 128 chars exceeded."},
        {"twelve words", "odl start 3 4 5 6 7 8 9 10 11 12\n", kEndOfText, "DA: odl start"},
        {"thirteen words", "odl start 3 4 5 6 7 8 9 10 11 12 13\n", 2 << 8, "Agent max param cnt exceeded."},
        {"a quoted word with blanks", "info check chipid \"APPS 2013\"\n", 5 << 8, "DA: Check chip ID failed, APPS 2013"},
        {"an escaped quote stays", "info check chipid \"A\\\"B\"\n", 5 << 8, "DA: Check chip ID failed, A\\\"B"},
        {"CR LF ends lines", "odl start\r\nodl stop\r\n", kEndOfText, "DA: odl stopr"},
        {"CR alone ends lines", "odl start\rodl stop\r", kEndOfText, "DA: odl stopr"},
        {"reset stops the run", "reset\nodl start\n", 5 << 8, "DA resetting"},
        {"an unknown word", "bogus\n", 4 << 8, "Instruction param1 not supported: bogus"},
        {"a missing word", "sink set\n", 3 << 8, "Instruction missing param #3"},
        {"five nested sources", "startup agent_cfg_buffer\n", 5 << 8, "Cfg files supported exceeded (max is 4)."},
        {"the version", "info get version\n", kEndOfText, "DA: ver=1.1.0"},
        {"the chip id", "info get chipid\n", kEndOfText, "DA: chipID=APPS2013V0100"},
    };
    for (const Case &k : kCases) {
      EXPECT_EQ(run_script(k.script), k.result) << k.what << "\n" << all_log();
      if (k.line) {
        EXPECT_TRUE(logged(k.line)) << k.what << "\n" << all_log();
      }
    }
    // CR LF and LF give the same lines.
    run_script("odl start\r\nodl stop\r\n");
    // Copied because the next run_script clears the shared log.
    const std::vector<std::string> crlf = g_log;
    run_script("odl start\nodl stop\n");
    EXPECT_EQ(crlf, g_log);

    // The width is in bytes and limits the value: 255 fits into 1 byte, 256 gives result 4.
    struct Num {
      const char *text;
      uint32_t width;
      int rc;
      uint64_t value;
    };
    // A leading 0 means octal, so 037 is 31 and 08 is refused for its digit 8. Leading zeros do
    // not count towards the size, as the 20-digit hexadecimal 1 shows. 29999999999999999999 would
    // wrap to 11553255926290448383, still more than the 2999999999999999999 before its last digit,
    // so a test for a shrinking value would miss this overflow.
    for (const Num &n : {Num{"0x1F", 4, 0, 31}, Num{"037", 4, 0, 31}, Num{"31", 4, 0, 31}, Num{"256", 1, 4, 0},
                         Num{"255", 1, 0, 255}, Num{"4294967296", 4, 4, 0}, Num{"4294967295", 4, 0, 0xFFFFFFFFu},
                         Num{"0x00000000000000000001", 8, 0, 1}, Num{"29999999999999999999", 8, 4, 0},
                         Num{"12a", 4, 4, 0}, Num{"08", 4, 4, 0}}) {
      uint64_t v = 0;
      EXPECT_EQ(debugagent_parse_number(n.text, n.width, &v), n.rc) << n.text;
      // The output is compared only on success; nothing is asked of it after a refusal.
      if (n.rc == 0) {
        EXPECT_EQ(v, n.value) << n.text;
      }
    }
  });
}

TEST(DebugAgent, InstructionsReachTheTraceControlAndTheMasks) {
  run([] {
    // The boot script of the issue: software events and the ETF sink.
    EXPECT_EQ(run_script("swt apss enable event\nsink set etb\n"), kEndOfText) << all_log();
    EXPECT_TRUE(logged("Config done.")) << all_log();
    // Enabling events without an id switches on many at once, and the tracer itself is asked for
    // the count, so the effect is checked and not just the log line.
    EXPECT_EQ(tracer_event_count(), 119u);
    EXPECT_TRUE(logged("DA: sink set to ETB"));

    struct Case {
      const char *what;
      const char *script;
      int result;
      const char *line;
    };
    // The rows share one image and depend on their order. The register write and the single event
    // must be tried before any chip id or tag check has succeeded; the row with the right tag then
    // opens the way for event 5.
    const Case kCases[] = {
        {"tpiuB always fails", "sink set tpiuB\n", 5 << 8, "DA: sink set to TPIU B failed"},
        {"the sink back", "sink get\n", kEndOfText, "DA: sink=0 *To do*"},
        {"STM on", "stm enable\nstm get state\n", kEndOfText, "DA: STM=1"},
        {"an entity", "swt apss enable ulog\nswt apss get ulog\n", kEndOfText, "DA: SS1 SW entity0xB=1"},
        {"a register before the chip id check",
         "hwe apps setreg addr 0x06041000 value 0x5\n", 5 << 8, "DA: hwe set register failed"},
        {"an event before the tag check", "swt apss enable event id 5\n", 5 << 8, nullptr},
        {"an event after the tag check", "info check tag apss type event 9518833X22T6\nswt apss enable event id 5\n",
         kEndOfText, "DA: SS1 swevt tag is valid 9518833X22T6"},
        {"a wrong tag", "info check tag apss type event 9518833X22T7\n", 5 << 8, nullptr},
        {"only modem and ADSP have ETM configurations", "etm wcnss get config x\n", 5 << 8,
         "DA: SS3 ETM get config failed; x"},
        {"another processor without its service", "swt adsp enable\n", 5 << 8, "DA: SS5 SWT enable failed"},
        {"the local ETM", "etm apps enable\netm apps get state\n", kEndOfText, "DA: SS1 ETM=1"},
        {"software trace on", "swt apss enable\n", kEndOfText, "DA: APPS   SW trace enabled"},
        {"rpm routing needs the rpm", "swt apss set event destination 0 group 1 mask 3\n", 2 << 8, nullptr},
    };
    for (const Case &k : kCases) {
      EXPECT_EQ(run_script(k.script), k.result) << k.what << "\n" << all_log();
      if (k.line) {
        EXPECT_TRUE(logged(k.line)) << k.what << "\n" << all_log();
      }
    }
    // Read after the whole table, so it also shows that no later row, the wrong tag included, has
    // switched event 5 off.
    EXPECT_EQ(tracer_is_event_enabled(5), 1);

    // A register write goes through once the chip id has been checked.
    hw_trace_log_clear();
    // The check and the write stand in one script, and value comes before addr this time: the
    // words of setreg may be in either order.
    EXPECT_EQ(run_script("info check chipid APPS2013V0100\nhwe apps setreg value 0x5 addr 0x06041000\n"), kEndOfText)
        << all_log();
    hw_trace_write_rec log[16];
    const uint32_t n = hw_trace_log(log, 16);
    bool wrote = false;
    // The wanted write is searched for through all records instead of being expected at a fixed
    // place, since a script may cause other register writes too.
    for (uint32_t i = 0; i < n; i++) wrote |= log[i].pa == HW_FUNNEL0_BASE && log[i].value == 5;
    EXPECT_TRUE(wrote);
    // Outside the trace blocks even a checked chip id writes nothing.
    EXPECT_EQ(run_script("info check chipid APPS2013V0100\nhwe apps setreg addr 0x004AB000 value 0\n"), 4 << 8);
  });
}

// Cross-trigger instructions: the words in any order, all four needed for
// a map; the block's enables in its registers and the write log.
TEST(DebugAgent, CrossTriggerInstructionsReachTheBlocks) {
  run([] {
    // Each trigger input has a 32-bit enable register, so trigger 3 lies 3 * 4 = 12 bytes past the
    // first one.
    const uint32_t in3 = HW_CTI0_BASE + HW_CTI_INEN + 12;
    hw_trace_log_clear();
    struct Case {
      const char *what;
      const char *script;
      int result;
      const char *line;
      uint32_t in3;  // trigger-in 3's enables of the first block afterwards
    };
    // The last column adds up from row to row, one bit a channel. Channel 2 gives 1 << 2 = 4,
    // channel 0 makes it 5, and unmapping channel 2 leaves 1. The refused rows must leave that 1
    // as it is, and reset clears it, so rows cannot be moved or removed alone.
    const Case kCases[] = {
        {"map", "cti map block cti0 type input trigger 3 channel 2\n", kEndOfText, "DA: CTI map is TBD", 0x4},
        {"another order", "cti map channel 0 trigger 3 type input block cti0\n", kEndOfText, nullptr, 0x5},
        {"unmap", "cti unmap trigger 3 block cti0 channel 2 type input\n", kEndOfText, "DA: CTI unmap", 0x1},
        {"a word missing", "cti map block cti0 trigger 3 channel 2\n", 3 << 8, nullptr, 0x1},
        {"a type unknown", "cti map block cti0 type sideways trigger 3 channel 2\n", 4 << 8, nullptr, 0x1},
        {"a trigger past the block's", "cti map block cti0 type input trigger 9 channel 2\n", 5 << 8, nullptr, 0x1},
        {"an unknown block", "cti map block cti9 type output trigger 1 channel 1\n", 5 << 8, nullptr, 0x1},
        {"get is not provided", "cti get block cti0 type input\n", 5 << 8, "DA: CTI get", 0x1},
        {"reset", "cti reset block cti0\n", kEndOfText, "DA: CTI reset", 0},
    };
    for (const Case &k : kCases) {
      EXPECT_EQ(run_script(k.script), k.result) << k.what << "\n" << all_log();
      if (k.line) {
        EXPECT_TRUE(logged(k.line)) << k.what << "\n" << all_log();
      }
      // Read from the register after every row, refused ones too, so a refusal that had already
      // changed the block would be noticed.
      EXPECT_EQ(hw_read32(in3), k.in3) << k.what;
    }
    hw_trace_write_rec log[HW_TRACE_LOG_SIZE];
    const uint32_t n = hw_trace_log(log, HW_TRACE_LOG_SIZE);
    bool unlocked = false;
    // The enable register cannot show how the block was opened for writing. The write log can: it
    // must hold the unlock key written to the block's lock register.
    for (uint32_t i = 0; i < n; i++) unlocked |= log[i].pa == HW_CTI0_BASE + HW_TRACE_LOCK_ACCESS && log[i].value == HW_TRACE_UNLOCK_KEY;
    EXPECT_TRUE(unlocked);
  });
}

// Command 0x1FE reads the agent's configuration: its version (item 0) and
// its last run (item 1: reader and parser results and where it ended).
TEST(DebugAgent, TheToolReadsTheAgentsVersionAndLastRun) {
  run([] {
    // Sends command 0x1FE, low byte first, for subsystem 90. A proper reply is one packet of 10
    // bytes: 4 of header, then three little-endian 16-bit words. Anything else gives an empty
    // vector, which matches no expected row and avoids reading past a short packet.
    auto ask = [](uint8_t flag, uint8_t item) {
      auto pkts = testsupport::diagcap::exchange({0x4B, 90, 0xFE, 0x01, flag, item, 0, 0});
      std::vector<uint16_t> v;
      if (pkts.size() == 1 && pkts[0].size() == 10)
        for (int i = 0; i < 3; i++) v.push_back((uint16_t)(pkts[0][4 + 2 * i] | pkts[0][5 + 2 * i] << 8));
      return v;
    };
    EXPECT_EQ(run_script("odl start\nodl stop\nbogus\n"), 4 << 8);
    struct Case {
      const char *what;
      uint8_t flag, item;
      std::vector<uint16_t> want;
    };
    const Case kCases[] = {
        {"the version", 1, 0, {1, 1, 0}},
        {"the last run: parser 4 on line 3 of level 0", 1, 1, {0, 4, 3}},
        {"an unknown item", 1, 2, {0xFFFF, 0xFFFF, 0xFFFF}},
        {"byte 4 not 1", 0, 0, {0xFFFF, 0xFFFF, 0xFFFF}},
    };
    for (const Case &k : kCases) EXPECT_EQ(ask(k.flag, k.item), k.want) << k.what;
    EXPECT_EQ(run_script("odl start\n"), kEndOfText);
    EXPECT_EQ(ask(1, 1), (std::vector<uint16_t>{1, 0, 2})) << "a run that ends at the text's end";
  });
}

// The modem's instructions go to its trace-control service; the other
// processors of this board offer none and their instructions fail.
TEST(DebugAgent, OtherProcessorsGoThroughTheirTraceControl) {
  run([] {
    struct Case {
      const char *what;
      const char *script;
      int result;
      const char *line;
    };
    // Rows build on each other. The single event is refused until the modem's tag has been
    // checked, while id 4294967295, all 32 bits set, stands for every event and passes without it.
    // The names mpss and modem reach the same processor: diag is enabled by one and read back by
    // the other. The last row finds software tracing off after the first had turned it on.
    const Case kCases[] = {
        {"software trace on", "swt modem enable\nswt modem get state\n", kEndOfText, "DA: SS2 SWT=1 TO DO"},
        {"an entity", "swt mpss enable diag\nswt modem get diag\n", kEndOfText, "DA: SS2 SW entity0xD=1"},
        {"an event before the tag check", "swt modem enable event id 5\n", 5 << 8, nullptr},
        {"every event needs no tag check", "swt modem enable event id 4294967295\n", kEndOfText, nullptr},
        {"an event after the modem's tag",
         "info check tag modem type event 7204411Q86M2\nswt modem enable event id 5\nswt modem get event id 5\n",
         kEndOfText, "DA: SS2 SW envent0x5=1 TO DO"},
        {"the ETM configuration", "etm modem config fast\netm modem get config fast\n", kEndOfText,
         "DA: SS2 ETM config is fast"},
        {"the modem's ETM", "etm modem enable\netm modem get state\n", kEndOfText, "DA: SS2 ETM=1"},
        {"a modem register needs the chip id", "hwe modem setreg addr 0x1000 value 1\n", 5 << 8, nullptr},
        {"with the chip id", "info check chipid APPS2013V0100\nhwe modem setreg addr 0x1000 value 1\n", kEndOfText,
         "DA: hwe set register succeeded"},
        {"the power processor's events through the modem",
         "swt rpm set event mask 0xFF group 3 destination 1\n", kEndOfText, "DA: RPM event configured"},
        {"no service on the wireless processor", "etm wcnss enable\n", 5 << 8, "DA: SS3 ETM enable failed"},
        {"everything off", "swt all reset\nswt modem get state\n", kEndOfText, "DA: SS2 SWT=0 TO DO"},
    };
    for (const Case &k : kCases) {
      EXPECT_EQ(run_script(k.script), k.result) << k.what << "\n" << all_log();
      if (k.line) {
        // Checked in addition to the result, because for the get instructions the value read back
        // appears only in the log.
        EXPECT_TRUE(logged(k.line)) << k.what << "\n" << all_log();
      }
    }
  });
}

}  // namespace

