// The location engine's shared small routines.
#include "loc_util.h"

#include <new>

#include "efs.h"
#include "loc_msgq.h"

namespace {

// Rows are found by value, not by position, so their order is free and gaps do no harm; the row
// count comes from the array's size.
const loc_name_val kMsgQNames[] = {
    {"eMSG_Q_SUCCESS", 0},
    {"eMSG_Q_FAILURE_GENERAL", -1},
    {"eMSG_Q_INVALID_PARAMETER", -2},
    {"eMSG_Q_INVALID_HANDLE", -3},
    {"eMSG_Q_UNAVAILABLE_RESOURCE", -4},
    {"eMSG_Q_INSUFFICIENT_BUFFER", -5},
};

const loc_name_val kEngineStatusNames[] = {
    {"PLIX_LOCATION_ENGINE_STATUS_UNKNOWN", 0},
    {"PLIX_LOCATION_ENGINE_STATUS_DATA_CALL_SUCCESS", 1},
    {"PLIX_LOCATION_ENGINE_STATUS_DATA_CALL_FAILED", 2},
    {"PLIX_LOCATION_ENGINE_STATUS_PRAVO_DL_START", 3},
    {"PLIX_LOCATION_ENGINE_STATUS_PRAVO_DL_SUCCESS", 4},
    {"PLIX_LOCATION_ENGINE_STATUS_PRAVO_DL_FAILED", 5},
    {"PLIX_LOCATION_ENGINE_STATUS_PRAVO_DL_THROTTLED", 6},
    {"PLIX_LOCATION_ENGINE_STATUS_NTP_DL_START", 7},
    {"PLIX_LOCATION_ENGINE_STATUS_NTP_DL_SUCCESS", 8},
    {"PLIX_LOCATION_ENGINE_STATUS_NTP_DL_FAILED", 9},
    {"PLIX_LOCATION_ENGINE_STATUS_NTP_DL_THROTTLED", 10},
    {"PLIX_LOCATION_ENGINE_STATUS_LKVWWAN_POS_START", 11},
    {"PLIX_LOCATION_ENGINE_STATUS_LKVWWAN_POS_SUCCESS", 12},
    {"PLIX_LOCATION_ENGINE_STATUS_LKVWWAN_POS_FAILED", 13},
    {"PLIX_LOCATION_ENGINE_STATUS_WIFI_POS_START", 14},
    {"PLIX_LOCATION_ENGINE_STATUS_WIFI_POS_SUCCESS", 15},
    {"PLIX_LOCATION_ENGINE_STATUS_WIFI_POS_FAILED", 16},
    {"PLIX_LOCATION_ENGINE_STATUS_LOAD_SUCCESS", 17},
    {"PLIX_LOCATION_ENGINE_STATUS_LOAD_FAILED", 18},
    {"PLIX_LOCATION_ENGINE_STATUS_UNLOADED", 19},
    {"PLIX_LOCATION_ENGINE_STATUS_FIX_FAILED", 20},
    {"PLIX_LOCATION_ENGINE_STATUS_POS_ACC_CHECK_FAILED", 21},
    {"PLIX_LOCATION_ENGINE_STATUS_FIX_SUCCESS", 22},
    {"PLIX_LOCATION_ENGINE_STATUS_LKVWWAN_MAINT_START", 23},
    {"PLIX_LOCATION_ENGINE_STATUS_LKVWWAN_MAINT_SUCCESS", 24},
    {"PLIX_LOCATION_ENGINE_STATUS_LKVWWAN_MAINT_FAILED", 25},
    {"PLIX_LOCATION_ENGINE_STATUS_WEAK_GNSS_SIGNALS", 26},
};

// Unlike isspace, this accepts negative char values and does not depend on the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// The result is the table's own string or a literal, so the caller must not free it.
const char *loc_get_name_from_val(const loc_name_val *table, size_t rows, int32_t val) {
  if (table == nullptr) return "UNKNOWN";
  for (size_t i = 0; i < rows; i++)
    if (table[i].val == val) return table[i].name;
  return "UNKNOWN";
}

const char *loc_get_msg_q_status_name(int32_t result) {
  return loc_get_name_from_val(kMsgQNames, sizeof kMsgQNames / sizeof kMsgQNames[0], result);
}

const char *loc_get_engine_status_name(int32_t status) {
  return loc_get_name_from_val(kEngineStatusNames, sizeof kEngineStatusNames / sizeof kEngineStatusNames[0], status);
}

// Each read is bounded by the length, so the text needs no terminator. For " - 42x" with length 6
// it skips the space, takes the sign, skips the next space, reads 42 and stops at x, giving -42.
int32_t loc_util_string_to_int(const char *text, size_t length) {
  if (text == nullptr) return 0;
  size_t i = 0;
  while (i < length && is_space(text[i])) i++;
  if (i == length) return 0;
  bool negative = false;
  if (text[i] == '-') {
    negative = true;
    i++;
    while (i < length && is_space(text[i])) i++;
    if (i == length) return 0;
  }
  int32_t value = 0;
  int digits = 0;
  while (i < length && text[i] >= '0' && text[i] <= '9') {
    // Nine digits reach at most 999999999, which fits in 32 bits with either sign, so the sum
    // cannot overflow. Leading zeros count as digits: "0000000001" gives 0.
    if (++digits > 9) return 0;
    value = value * 10 + (text[i] - '0');
    i++;
  }
  return negative ? -value : value;
}

int32_t loc_util_read_file(const char *path, uint8_t **buffer, uint32_t *length) {
  if (path == nullptr || buffer == nullptr || length == nullptr) return -1;
  struct efs_stat st {};
  if (efs_stat(path, &st) != 0) return -1;
  // An empty file still gets a one-byte buffer, so a successful read hands back a pointer to free,
  // with length 0.
  auto *data = new (std::nothrow) uint8_t[st.st_size ? st.st_size : 1];
  if (data == nullptr) return -3;
  const int got = efs_get(path, data, st.st_size);
  // The negative test comes first because the cast would turn an error code into a large size. The
  // outputs are written only after this check, so a failure leaves them as they were.
  if (got < 0 || static_cast<uint32_t>(got) != st.st_size) {
    delete[] data;
    return -1;
  }
  *buffer = data;
  *length = st.st_size;
  return 0;
}

void loc_util_string_concat(std::string *out, const char *first, const char *second) {
  if (out == nullptr) return;
  // Built in a separate string, so first or second may point into *out itself; a null part counts
  // as empty.
  std::string s = first ? first : "";
  s += second ? second : "";
  *out = std::move(s);
}

int32_t loc_util_mutex_lock(zelt_mutex_t *mutex) {
  // A null mutex is skipped and 0 still comes back, so the result does not show that a lock was
  // taken.
  if (mutex) zelt_pimutex_lock(mutex);
  return 0;
}

void loc_slots_init(loc_slots *table) {
  // Only the cleared present flags make the entries empty; a value of 0 is a valid entry.
  if (table) *table = loc_slots{};
}

int32_t loc_slots_take_min(loc_slots *table, uint32_t start) {
  if (table == nullptr) return -1;
  int found = -1;
  for (uint32_t i = start; i < LOC_SLOTS; i++)
    if (table->present[i] && (found < 0 || table->value[i] < table->value[found])) found = (int)i;
  if (found < 0) return -1;
  const int32_t v = table->value[found];
  table->present[found] = 0;
  // With start 4, a 9 at index 5 and a 3 at index 10, the 3 is returned, index 10 is emptied and
  // the 3 is stored at index 6, replacing any entry there. Found at index 4 itself, it would just
  // be removed.
  if ((uint32_t)found > start) {
    table->value[found - start] = v;
    table->present[found - start] = 1;
  }
  return v;
}

void loc_slots_put(loc_slots *table, int32_t value, uint32_t n) {
  // The limits keep the index between 1 (n = 31) and 31 (n = 1); n = 0 would write one past the
  // end.
  if (table == nullptr || n == 0 || n >= LOC_SLOTS) return;
  table->value[LOC_SLOTS - n] = value;
  table->present[LOC_SLOTS - n] = 1;
}
