// The configuration-file parser's text routines (thermal_config_text.h).
#include "thermal_config_text.h"

#include <cstring>

namespace {

constexpr const char *kAlgoTypes[] = {"monitor", "pid", "ss"};

}  // namespace

extern "C" {

void skip_whitespace(char **pos) {
  if (!pos || !*pos) return;
  char *p = *pos;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') p++;
  *pos = p;
}

const char *algo_type_name(uint32_t index) {
  return index < sizeof kAlgoTypes / sizeof kAlgoTypes[0] ? kAlgoTypes[index] : nullptr;
}

void skip_to_next_line(char **pos) {
  if (!pos || !*pos) return;
  char *lf = std::strchr(*pos, '\n');
  if (lf) *pos = lf + 1;
  else **pos = 0;
}

}  // extern "C"
