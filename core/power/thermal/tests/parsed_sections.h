// The engine keeps its configuration sections for the whole run; a test
// gives back the ones the parser allocated (every record of the list but
// the five built-ins, which are static).
#ifndef THERMAL_TESTS_PARSED_SECTIONS_H
#define THERMAL_TESTS_PARSED_SECTIONS_H

#include <cstdlib>
#include <string>

#include "thermal_config.h"

inline void free_parsed_sections(setting_list &list) {
  for (setting_info *s = list.list, *next; s; s = next) {
    next = s->next;
    bool builtin = false;
    for (const char *b :
         {"VDD_RSTR_MONITOR-TSENS0", "VDD_RSTR_MONITOR-TSENS2", "CPU-MONITOR0", "CPU-MONITOR1", "CPU-MONITOR2"})
      builtin |= std::string(s->desc) == b;
    if (!builtin) std::free(s);
  }
  list.list = nullptr;
}

#endif
