// The configuration parser's text routines on the edges of their texts.
#include <gtest/gtest.h>

#include <string>

#include "thermal_config_text.h"

namespace {

// Checks where the whitespace and line skippers leave the caller's position, and the
// number-to-name table for algorithms with its null past the last entry. Vertical tab and form
// feed do not count as whitespace.
TEST(ThermalConfigText, WhitespaceLinesAndAlgorithmNames) {
  struct Skip {
    std::string text;
    size_t stop;  // where skip_whitespace leaves the position
  } skips[] = {{" \t\r\nx", 4}, {"   ", 3}, {"\vx", 0}, {"\fx", 0}, {"", 0}};
  for (auto &s : skips) {
    std::string t = s.text;
    char *p = t.data();
    skip_whitespace(&p);
    EXPECT_EQ(size_t(p - t.data()), s.stop) << "[" << s.text << "]";
  }

  std::string two = "a=1\nb=2";
  char *p = two.data();
  skip_to_next_line(&p);
  EXPECT_STREQ(p, "b=2");
  char *last = p;
  // The position does not move, yet the text there becomes empty: the routine writes into the
  // buffer, so it needs writable text.
  skip_to_next_line(&p);
  EXPECT_EQ(p, last) << "no line feed left: the position stays";
  EXPECT_STREQ(p, "") << "and the rest reads as empty";
  std::string ended = "a=1\n";
  p = ended.data();
  skip_to_next_line(&p);
  EXPECT_EQ(p, ended.data() + 4) << "onto the terminating NUL";

  EXPECT_STREQ(algo_type_name(0), "monitor");
  EXPECT_STREQ(algo_type_name(1), "pid");
  EXPECT_STREQ(algo_type_name(2), "ss");
  EXPECT_EQ(algo_type_name(3), nullptr);
}

}  // namespace
