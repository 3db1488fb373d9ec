// The tables the start-up sequencer runs from: the sorted lookup table of
// entries, the sorted policy table, and per policy the eight group lists.
// The image's tables are constant data that the image hands to the
// sequencer before boot (rcinit_tables_set_image); tests may point the
// sequencer at small tables of their own before it starts.
#pragma once

#include <cstdint>

#include "rcinit.h"

// A null-terminated list of entries of one group, in run order.
using rcinit_group_list = const rcinit_info_t *const *;

struct rcinit_policy {
  rcinit_group_list groups[RCINIT_GROUP_MAX];
};

// Slot of a sorted name table; the last slot is a null pair.
struct rcinit_lookup_slot {
  const char *name;
  const rcinit_info_t *info;
};
struct rcinit_policy_slot {
  const char *name;
  const rcinit_policy *policy;
};

struct rcinit_tables {
  const rcinit_lookup_slot *lookup;
  uint32_t lookup_count;  // slots including the null pair
  const rcinit_policy_slot *policies;
  uint32_t policy_count;  // slots including the null pair
};

// Installs the image's tables (the image's composition does, before boot).
// Until then, and after a null, the sequencer has empty tables: no entry,
// the "default" policy with eight empty groups.
void rcinit_tables_set_image(const rcinit_tables *t);

// Tables used by the lookups and the sequencer (the image's by default).
const rcinit_tables *rcinit_tables_current(void);
// Selects other tables (tests); null selects the image's again.
void rcinit_tables_select(const rcinit_tables *t);

// The functions of a placeholder row, one that stands for a service not
// built yet: the init function does nothing; the task hand-shakes,
// acknowledges its group's termination once and otherwise stays blocked.
extern "C" void rcinit_placeholder_init(void);
extern "C" void rcinit_placeholder_task(uintptr_t arg);

// Case-insensitive ASCII order of start-up names (A..Z compare as a..z).
constexpr int rcinit_name_compare(const char *a, const char *b) {
  for (;; ++a, ++b) {
    unsigned char ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
    if (ca != cb) return ca < cb ? -1 : 1;
    if (!ca) return 0;
  }
}
