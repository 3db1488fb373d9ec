// The forwarding daemon's list and memory routines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "atfwd.h"
#include "kernel_harness.h"
#include "memheap.h"

namespace {

atfwd_cmd_record *rec(uint16_t key) {
  auto *r = static_cast<atfwd_cmd_record *>(atfwd_zalloc(sizeof(atfwd_cmd_record), __LINE__));
  r->key = key;
  return r;
}

TEST(AtfwdUtils, CopyQuoted) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    char ab[] = "\"ab\"";
    char *c = atfwd_copy_quoted(ab);
    ASSERT_NE(nullptr, c);
    EXPECT_STREQ("ab", c);
    EXPECT_STREQ("\"ab", ab);  // the caller's closing quote became the end
    atfwd_free_ptr(reinterpret_cast<void **>(&c), __LINE__);
    EXPECT_EQ(nullptr, c);
    struct Case {
      std::string text;
    } bad[] = {{"\"\""}, {"ab"}, {"\"ab"}, {"ab\""}, {"\"" + std::string(511, 'x') + "\""}};
    for (auto &b : bad) {
      std::string t = b.text;
      EXPECT_EQ(nullptr, atfwd_copy_quoted(t.data())) << b.text.size();
    }
    EXPECT_EQ(nullptr, atfwd_copy_quoted(nullptr));
    std::string max = "\"" + std::string(510, 'y') + "\"";
    char *m = atfwd_copy_quoted(max.data());
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(510u, std::strlen(m));
    atfwd_free_ptr(reinterpret_cast<void **>(&m), __LINE__);
  }));
}

TEST(AtfwdUtils, ListAppendRefusesDuplicateKeysAndFreeListLogsPayloads) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    atfwd_cmd_record *list = nullptr;
    atfwd_cmd_record *a = rec(1), *b = rec(2), *c = rec(3);
    list = atfwd_list_append(list, a);
    list = atfwd_list_append(list, b);
    list = atfwd_list_append(list, c);
    EXPECT_EQ(a, list);
    for (uint16_t key : {1, 2, 3}) {
      const uint32_t logs = atfwd_debug_count();
      atfwd_cmd_record *dup = rec(key);
      EXPECT_EQ(list, atfwd_list_append(list, dup));
      EXPECT_EQ(logs + 1, atfwd_debug_count());
      EXPECT_EQ(nullptr, c->next);  // not linked anywhere
      void *p = dup;
      atfwd_free_ptr(&p, __LINE__);
    }
    EXPECT_EQ(list, atfwd_list_append(list, nullptr));
    int payload = 0;
    b->payload = &payload;
    const uint32_t logs = atfwd_debug_count();
    atfwd_free_list(list);
    EXPECT_EQ(logs + 1, atfwd_debug_count());
    void *none = nullptr;
    atfwd_free_ptr(&none, __LINE__);
    EXPECT_EQ(logs + 2, atfwd_debug_count());
    atfwd_free_ptr(nullptr, __LINE__);
  }));
}

// The daemon's loop hands kind 7 and 8 events to the extension hooks and
// frees the event's buffers after the call: a hook answers success and
// leaves the event as it found it. A hook that freed the event would make
// the loop's free a double free (the heap and the sanitizer stop on it);
// one that wrote to it or logged would show here.
TEST(AtfwdUtils, ExtensionHooksLeaveTheEventToTheLoop) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    constexpr size_t kEventBytes = 48;
    auto *event = static_cast<uint8_t *>(atfwd_zalloc(kEventBytes, __LINE__));
    ASSERT_NE(nullptr, event);
    uint8_t before[kEventBytes];
    for (size_t i = 0; i < kEventBytes; i++) event[i] = before[i] = static_cast<uint8_t>(0xA5 ^ i);
    const uint32_t logs = atfwd_debug_count();
    EXPECT_EQ(0, atfwd_ext_hook_a(event));
    EXPECT_EQ(0, atfwd_ext_hook_b(event));
    uintptr_t first_word = 0;
    std::memcpy(&first_word, event, sizeof first_word);
    EXPECT_EQ(0, atfwd_ext_hook_c(first_word));
    EXPECT_EQ(0, std::memcmp(before, event, kEventBytes));
    EXPECT_EQ(logs, atfwd_debug_count());
    void *p = event;
    atfwd_free_ptr(&p, __LINE__);  // the loop's free after the hook
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(logs, atfwd_debug_count());
  }));
}

}  // namespace
