// Trace gate, classes, levels and the user trace.
#include <string>
#include <vector>

#include "os_harness.h"
#include "ymra_trace.h"

namespace {

struct Seen {
  uint32_t cls, mask;
  // Owns a copy, because the text passed to the sink lives in a stack buffer of the formatter.
  std::string text;
};
std::vector<Seen> g_seen;
void sink(uint32_t cls, uint32_t mask, const char *text) { g_seen.push_back({cls, mask, text}); }

TEST(Trace, GateClassesAndLevels) {
  g_seen.clear();
  ymra_trace_set_sink(sink);
  ymra_trace_set_all(1);
  // The count is the first class out of range and is refused before the enable table is indexed.
  EXPECT_EQ(ymra_trace_log("f.c", 1, TC_CLASS_COUNT, 2, "x"), -1);
  EXPECT_EQ(ymra_trace_log("f.c", 1, TC_SSL, 2, "%s %d", "ssl", 26), 0);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].text, "ssl 26");
  const uint32_t masks[] = {16, 8, 4, 2, 1};
  for (uint32_t level = 1; level <= 5; level++) {
    EXPECT_EQ(ymra_trace_log("f.c", 2, TC_GENERIC, level, "l"), 0);
    EXPECT_EQ(g_seen.back().mask, masks[level - 1]);
  }
  // The class is on, so it is the back end that refuses the level, and the sink is not called.
  EXPECT_EQ(ymra_trace_log("f.c", 3, TC_GENERIC, 6, "bad level"), -1);
  // A disabled class never evaluates its format: a %s with a bad pointer is safe.
  ASSERT_EQ(ymra_trace_set_class(TC_FS, 0), 0);
  // A class that is off answers 1, unlike the -1 of a refused call, and adds no record.
  const size_t n = g_seen.size();
  EXPECT_EQ(ymra_trace_log("f.c", 4, TC_FS, 2, "%s", reinterpret_cast<const char *>(8)), 1);
  EXPECT_EQ(g_seen.size(), n);
  EXPECT_EQ(ymra_trace_get_class(TC_FS), 0);
  EXPECT_EQ(ymra_trace_set_class(27, 1), -1);
  ymra_trace_set_sink(nullptr);
}

TEST(Trace, UserTrace) {
  g_seen.clear();
  ymra_trace_set_sink(sink);
  ymra_trace_set_all(1);
  // Without a prefix nothing is logged, yet the answer is still 0.
  EXPECT_EQ(ymra_trace_user(nullptr, "app.c", 1, 3, "value %d", 5), 0);
  EXPECT_TRUE(g_seen.empty());
  EXPECT_EQ(ymra_trace_user("APP", "app.c", 1, 3, "value %d", 5), 0);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].cls, (uint32_t)TC_M2M_USER);
  EXPECT_EQ(g_seen[0].text, " APP - value 5");
  std::string longer(600, 'a');
  // 600 characters exceed the back end's 512-byte text buffer; vsnprintf cuts and terminates them.
  EXPECT_EQ(ymra_trace_user("P", "app.c", 1, 3, "%s", longer.c_str()), 0);  // cut to fit
  // The sink is global, so it is removed before other tests trace.
  ymra_trace_set_sink(nullptr);
}

}  // namespace
