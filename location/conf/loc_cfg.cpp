// The location engine's configuration reader.
#include "loc_cfg.h"

#include <cstring>

#include "efs.h"

namespace {

// These two words belong to the whole process: a read over any file that holds DEBUG_LEVEL or
// TIMESTAMP replaces them, and a file without the key leaves the earlier value standing.
uint32_t g_debug_level = 255;
uint32_t g_timestamp = 0;

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Digits are gathered in unsigned arithmetic, where overflow wraps instead of being undefined; the
// sign is applied at the end as 0 - v. "20 # twenty" stops at the blank and gives 20, "abc" gives
// 0.
int32_t decimal(const char *s) {
  while (*s == ' ') s++;
  bool negative = false;
  if (*s == '-') {
    negative = true;
    s++;
  }
  uint32_t v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10u + static_cast<uint32_t>(*s++ - '0');
  return static_cast<int32_t>(negative ? 0u - v : v);
}

// The next piece between '=' characters (runs of them count as one).
char *next_piece(char **cursor) {
  // Works like a tokenizer on the caller's buffer: it writes a terminator over the '=' that ends
  // the piece and moves the cursor past it. For "BATCH_SIZE===7=8" the first call returns
  // "BATCH_SIZE", the second skips the two '=' left over and returns "7".
  char *p = *cursor;
  while (*p == '=') p++;
  if (*p == '\0') {
    *cursor = p;
    return nullptr;
  }
  char *start = p;
  while (*p && *p != '=') p++;
  if (*p) *p++ = '\0';
  *cursor = p;
  return start;
}

// Reads lines until the end or until `remaining` assignments were made.
void read_table(int fd, const loc_param_entry *table, uint32_t count) {
  char line[LOC_CONF_LINE_MAX];
  uint32_t remaining = count;
  // A line can fill several entries when a name occurs twice in the table, so the subtraction is
  // clamped at 0; the unsigned counter would otherwise wrap and keep the loop going.
  while (remaining > 0) {
    if (efs_gets(line, sizeof line, fd) == nullptr) break;
    const uint32_t took = loc_parse_conf_line(line, table, count);
    remaining = took >= remaining ? 0 : remaining - took;
  }
}

}  // namespace

uint32_t loc_debug_level() { return g_debug_level; }
uint32_t loc_timestamp() { return g_timestamp; }

char *efs_gets(char *buffer, int size, int fd) {
  if (buffer == nullptr || size < 1) return nullptr;
  int n = 0;
  while (n < size - 1) {
    char c;
    // Reading byte by byte leaves the file position just after the newline, so the next call
    // continues there without a buffer of its own.
    const int32_t got = efs_read(fd, &c, 1);
    if (got < 0) return nullptr;
    if (got == 0) {
      // End of file after some bytes still yields those bytes, so a last line without a newline is
      // parsed like the others.
      if (n == 0) return nullptr;
      break;
    }
    buffer[n++] = c;
    if (c == '\n') break;
  }
  buffer[n] = '\0';
  return buffer;
}

void loc_util_trim_space(char *text) {
  if (text == nullptr) return;
  char *start = text;
  while (*start && is_white(*start)) start++;
  if (*start == '\0') return;
  char *end = start + std::strlen(start);
  while (end > start && is_white(end[-1])) end--;
  const size_t n = static_cast<size_t>(end - start);
  // Source and target overlap when leading white space is dropped, hence memmove rather than
  // memcpy.
  std::memmove(text, start, n);
  text[n] = '\0';
}

int32_t loc_set_config_entry(const loc_param_entry *entry, const loc_param_pair *pair) {
  if (entry == nullptr || pair == nullptr || entry->name == nullptr || pair->key == nullptr) return -1;
  if (std::strcmp(entry->name, pair->key) != 0 || entry->value == nullptr) return -1;
  if (entry->type != 'n') return -1;
  // The bytes are copied, so the target may be a uint32_t as well as an int32_t; a text of "-1"
  // lands in an unsigned setting as 4294967295.
  std::memcpy(entry->value, &pair->number, sizeof pair->number);
  if (entry->set) *entry->set = 1;
  return 0;
}

uint32_t loc_parse_conf_line(char *line, const loc_param_entry *table, uint32_t count) {
  if (line == nullptr || line[0] == '#' || line[0] == '\r' || line[0] == '\n') return 0;
  char *cursor = line;
  char *key = next_piece(&cursor);
  char *value = key ? next_piece(&cursor) : nullptr;
  if (value == nullptr) return 0;
  loc_util_trim_space(key);
  loc_util_trim_space(value);
  // A value of white space only is no value: "KEY =" leaves the setting alone.
  if (is_white(value[0])) return 0;
  const loc_param_pair pair{key, value, decimal(value)};
  uint32_t took = 0;
  for (uint32_t i = 0; table && i < count; i++)
    if (loc_set_config_entry(&table[i], &pair) == 0) took++;
  return took;
}

int32_t loc_read_conf_r(int fd, const loc_param_entry *table, uint32_t count) {
  if (fd == -1) return -1;
  // The marks are cleared before reading, so afterwards a 1 means that this read assigned the
  // entry.
  for (uint32_t i = 0; table && i < count; i++)
    if (table[i].set) *table[i].set = 0;
  read_table(fd, table, count);
  return 0;
}

void loc_read_conf(const char *path, const loc_param_entry *table, uint32_t count) {
  const int fd = path ? efs_open(path, EFS_O_RDONLY, 0) : -1;
  if (fd >= 0) {
    if (table && count) {
      loc_read_conf_r(fd, table, count);
      // The first pass may have stopped anywhere in the file; without going back to the start,
      // DEBUG_LEVEL or TIMESTAMP lines above that point would be missed.
      efs_lseek(fd, 0, 0);
    }
    const loc_param_entry general[] = {
        {"DEBUG_LEVEL", &g_debug_level, nullptr, 'n'},
        {"TIMESTAMP", &g_timestamp, nullptr, 'n'},
    };
    loc_read_conf_r(fd, general, 2);
    efs_close(fd);
  }
}

uint64_t loc_util_string_to_uint64(const char *text) {
  if (text == nullptr) return 0;
  const size_t n = std::strlen(text);
  // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the loop below
  // cannot overflow. Zero is also the answer for a refused text, so callers cannot tell it from
  // "0".
  if (n == 0 || n >= 20) return 0;
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) {
    if (text[i] < '0' || text[i] > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  return v;
}

std::string loc_util_uint64_to_string(uint64_t value) {
  if (value >= 10000000000000000000ull) return "";
  return std::to_string(value);
}

LocGeneralConf loc_general_conf_defaults() {
  // The values are positional and follow the member order of LocGeneralConf; a member inserted
  // there needs its default at the same place here.
  return LocGeneralConf{1, 40, 0, 3, 0, 0, 60000, 1000, 0, 1, 5, 5, 0, 0, 1, 1000, 500, 100, 0, 1, 1};
}

void loc_read_general_conf(const char *path, LocGeneralConf *conf) {
  if (conf == nullptr) return;
  *conf = loc_general_conf_defaults();
// The macro makes the key text from the member's name, so renaming a member also renames its key
// in the file.
#define LOC_GENERAL_KEY(k) {#k, &conf->k, nullptr, 'n'}
  const loc_param_entry table[] = {
      LOC_GENERAL_KEY(LOCATION_ENABLED),        LOC_GENERAL_KEY(BATCH_SIZE),
      LOC_GENERAL_KEY(BATCH_SESSION_TIMEOUT),   LOC_GENERAL_KEY(ACCURACY),
      LOC_GENERAL_KEY(MODE),                    LOC_GENERAL_KEY(INTERMEDIATE_POS),
      LOC_GENERAL_KEY(SINGLESHOT_TIMEOUT),      LOC_GENERAL_KEY(WWAN_ACCURACY_THRESHOLD),
      LOC_GENERAL_KEY(NMEA_PROVIDER),           LOC_GENERAL_KEY(BATCH_ALL_POS),
      LOC_GENERAL_KEY(PRAVO_INT_DL_WAIT_TIME),  LOC_GENERAL_KEY(PRAVO_INT_DL_RETRY_LIMIT),
      LOC_GENERAL_KEY(NO_ZPP_BEFORE_WWAN),      LOC_GENERAL_KEY(DISABLE_NMEA_TIME_CHECK),
      LOC_GENERAL_KEY(NMEA_FOR_INTERMEDIATE_POS), LOC_GENERAL_KEY(LOW_ACCURACY_THRESHOLD),
      LOC_GENERAL_KEY(MED_ACCURACY_THRESHOLD),  LOC_GENERAL_KEY(HIGH_ACCURACY_THRESHOLD),
      LOC_GENERAL_KEY(MAX_EFS_LOG_COUNT),       LOC_GENERAL_KEY(LKV_MCS_POSITIONING_ENABLED),
      LOC_GENERAL_KEY(WIFI_POSITIONING_ENABLED),
  };
#undef LOC_GENERAL_KEY
  // The table's length is also the number of assignments after which reading stops.
  loc_read_conf(path, table, sizeof table / sizeof table[0]);
}
