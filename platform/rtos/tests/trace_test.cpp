// Event trace: record layout, wrapping with the full callback, and the
// object registry.
#include <array>
#include <cstring>

#include "rtos_harness.h"

namespace {

using rtos_test::Thread;

// The top byte is widened before its shift because a uint8_t promotes to int, where 0x80 << 24
// would reach the sign bit.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint64_t le64(const uint8_t *p) { return le32(p) | (uint64_t)le32(p + 4) << 32; }

constexpr uint32_t kEntries = 4;
constexpr uint32_t kRecords = 3;
// The 16 spare bytes are less than a 32-byte record, so the area holds exactly three records and
// the wrap must come from the "would not fit" test, not from meeting the buffer's end.
constexpr uint32_t kSize = kEntries * RTOS_TRACE_REGISTRY_ENTRY_SIZE + kRecords * RTOS_TRACE_RECORD_SIZE + 16;

// Kept outside the test because the full callback is a plain function pointer, so its lambda
// cannot capture a local.
int g_full_calls = 0;

TEST(Trace, RecordsRegistryAndWrap) {
  static std::array<uint8_t, kSize> buf;
  rtos_semaphore before, after;
  rtos_test::run([&] {
    rtos_semaphore_create(&before, "made before enable", 0);
    // The size check comes before the buffer is cleared or the trace state replaced, so this
    // refusal leaves tracing off.
    EXPECT_EQ(rtos_trace_enable(buf.data(), 100, kEntries), RTOS_SIZE_ERROR);
    ASSERT_EQ(rtos_trace_enable(buf.data(), kSize, kEntries), RTOS_SUCCESS);
    rtos_trace_full_notify([](void *) { g_full_calls++; });
    EXPECT_EQ(rtos_trace_enabled(), 1);

    // Registry: threads (timer thread, test main) and the earlier semaphore
    // are registered at enable, new objects at creation.
    rtos_semaphore_create(&after, "made after enable with a long name", 0);
    bool saw_before = false, saw_after = false;
    for (uint32_t i = 0; i < kEntries; i++) {
      const uint8_t *e = buf.data() + i * RTOS_TRACE_REGISTRY_ENTRY_SIZE;
      uint64_t addr = le64(e + 8);
      const char *name = reinterpret_cast<const char *>(e + 16);
      if (addr == reinterpret_cast<uintptr_t>(&before)) {
        saw_before = true;
        EXPECT_EQ(le32(e), (uint32_t)RTOS_TRACE_OBJ_SEMAPHORE);
        EXPECT_STREQ(name, "made before enable");
      }
      if (addr == reinterpret_cast<uintptr_t>(&after)) {
        saw_after = true;
        // Registration copies at most RTOS_TRACE_NAME_SIZE - 1 bytes into a zeroed entry, so a
        // longer name is cut and still ends in NUL.
        EXPECT_EQ(std::strlen(name), RTOS_TRACE_NAME_SIZE - 1);
      }
    }
    EXPECT_TRUE(saw_before);
    EXPECT_TRUE(saw_after);
    // Full registry.
    int dummy;
    // Two threads and two semaphores hold all four slots, so the lookup finds neither this address
    // nor a free slot.
    EXPECT_EQ(rtos_trace_object_register(RTOS_TRACE_OBJ_QUEUE, &dummy, "extra"), -1);
    rtos_semaphore_delete(&before);
    // An object already named keeps its slot, even with a free one before
    // it; the free slot then goes to the next new object.
    int after_slot = -1, named = 0;
    for (uint32_t i = 0; i < kEntries; i++)
      if (le64(buf.data() + i * RTOS_TRACE_REGISTRY_ENTRY_SIZE + 8) == reinterpret_cast<uintptr_t>(&after)) {
        after_slot = (int)i;
        named++;
      }
    EXPECT_EQ(rtos_trace_object_register(RTOS_TRACE_OBJ_SEMAPHORE, &after, "renamed"), after_slot);
    for (uint32_t i = 0; i < kEntries; i++)
      if (le64(buf.data() + i * RTOS_TRACE_REGISTRY_ENTRY_SIZE + 8) == reinterpret_cast<uintptr_t>(&after)) named--;
    // One match before the rename and one after give 1 - 1 = 0; a duplicate entry would leave -1.
    EXPECT_EQ(named, 0);
    EXPECT_GE(rtos_trace_object_register(RTOS_TRACE_OBJ_QUEUE, &dummy, "extra"), 0);

    uint32_t size = 0, off = 0;
    rtos_trace_buffer(&size, &off);
    const uint32_t first = kEntries * RTOS_TRACE_REGISTRY_ENTRY_SIZE;
    EXPECT_EQ(off, first);
    uint64_t c0 = hw_clock_now();
    rtos_trace_event(40, 1, 2, 3, 0xA1B2C3D4u);
    const uint8_t *r = buf.data() + first;
    EXPECT_EQ(le32(r), (uint32_t)reinterpret_cast<uintptr_t>(rtos_thread_identify()));
    EXPECT_EQ(le32(r + 4), 40u);
    // The counter's high word is stored first, so le64, which takes the low word first, would swap
    // the halves.
    EXPECT_EQ((uint64_t)le32(r + 8) << 32 | le32(r + 12), c0);  // virtual time stands still
    EXPECT_EQ(le32(r + 16), 1u);
    EXPECT_EQ(le32(r + 28), 0xA1B2C3D4u);
    rtos_trace_event(41, 0, 0, 0, 0);
    EXPECT_EQ(g_full_calls, 0);
    rtos_trace_event(42, 0, 0, 0, 0);  // the third record fills the area
    // The callback runs inside the call that writes the third record, after the offset has gone
    // back, not at the fourth event.
    EXPECT_EQ(g_full_calls, 1);
    rtos_trace_buffer(&size, &off);
    EXPECT_EQ(off, first);
    rtos_trace_event(43, 0, 0, 0, 0);
    // The fourth event overwrites the oldest record.
    EXPECT_EQ(le32(r + 4), 43u);
    EXPECT_EQ(rtos_trace_disable(), RTOS_SUCCESS);
    EXPECT_EQ(rtos_trace_buffer(&size, &off), nullptr);
  });
}

uint32_t g_isr_word;
uint32_t g_init_word;

TEST(Trace, ThreadWordInInitAndInterrupts) {
  static std::array<uint8_t, 1024> buf;
  rtos_config cfg{1, 1};
  rtos_kernel_run(&cfg, [](void *) {
    // With one registry entry, the first record starts one entry size into the buffer.
    rtos_trace_enable(buf.data(), buf.size(), 1);
    rtos_trace_event(1, 0, 0, 0, 0);
    g_init_word = le32(buf.data() + RTOS_TRACE_REGISTRY_ENTRY_SIZE);
    rtos_isr_install(77, [](uintptr_t) {
      rtos_trace_event(2, 0, 0, 0, 0);
      g_isr_word = le32(buf.data() + RTOS_TRACE_REGISTRY_ENTRY_SIZE + RTOS_TRACE_RECORD_SIZE);
      rtos_kernel_stop(0);
    }, 0);
    hw_intc_raise(77);
  }, nullptr);
  EXPECT_EQ(g_init_word, 0xF0F0F0F0u);
  // The thread word tests for initialization before interrupt nesting, so this value also shows
  // that the handler ran after initialization had ended.
  EXPECT_EQ(g_isr_word, 0xFFFFFFFFu);
}

}  // namespace
