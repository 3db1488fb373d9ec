// The connection persistence framework (ostrel_conn_persistency.h): the
// file of each feature and task, the line format every file shares, the
// load of a file into a list and the rewrite of a file after a change.
//
// Invariants:
//  - A file on flash is always a whole rewrite: the new text goes to
//    "<file>.new" and is renamed over the file only once every chunk was
//    written. A rewrite that fails removes both, never leaving part of one.
//  - Lists exist only during a call; the files are the only state.
//  - Memory is bounded: one 5,120-byte line buffer for reading, output in
//    chunks of at most 5,120 bytes, one allocation per field.
#include <cstdio>
#include <cstring>
#include <new>

#include "conn_persistency_internal.h"
#include "efs.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_crypto.h"
#include "ostrel_lwm2m_files.h"
#include "ymra_fs.h"
#include "ymra_os.h"
#include "ymra_trace.h"

namespace connpersist {
namespace {

constexpr char kLwm2mSrc[] = "ostrel_conn_persistency";
constexpr char kPrefix[] = "ConnPersistence: ";
constexpr uint32_t kHeaderNameMax = 50;  // the "]" at most this far behind the "["
constexpr uint32_t kSectionLinesMax = 255;
constexpr uint32_t kPathRoom = 113;
constexpr uint32_t kTasks = 5;

// Features suspended per task until the next start (bit per feature),
// written and read on the tasks of the agents: a byte each.
uint8_t g_suspended[kTasks];
bool suspended(uint32_t task, uint32_t feature) { return task < kTasks && (g_suspended[task] >> feature & 1u) != 0; }

const FeatureOps *ops_of(uint32_t feature) {
  switch (feature) {
    case CONN_PERSISTENCE_SRV: return &kSrvOps;
    case CONN_PERSISTENCE_OBS: return &kObsOps;
    case CONN_PERSISTENCE_ATTR: return &kAttrOps;
    case CONN_PERSISTENCE_OBSQUEUE: return &kObsQueueOps;
    case CONN_PERSISTENCE_COAP: return &kCoapOps;
    default: return nullptr;
  }
}

const char *prefix_of(uint32_t feature) {
  const FeatureOps *ops = ops_of(feature);
  return ops ? ops->prefix : kPrefix;
}

// The output of a rewrite: chunks of at most one line buffer, the first
// written with "w+" into the side file, the rest appended.
class Writer final : public LineSink {
 public:
  Writer(const char *prefix, const char *side) : prefix_(prefix), side_(side) {}
  ~Writer() override { ymra_os_free(chunk_); }
  bool ready() {
    chunk_ = static_cast<char *>(ymra_os_malloc(CONN_PERSISTENCE_LINE_BYTES));
    return chunk_ != nullptr;
  }
  int32_t put(const ConnPersistenceLine &line) override {
    char text[CONN_PERSISTENCE_LINE_BYTES];
    const int32_t n = ostrel_conn_persistency_utils_encode_line(prefix_, &line, text, sizeof text);
    if (n < 0) return n;
    if (sectionLines_ >= kSectionLinesMax) return -1;
    if (append(text, uint32_t(n)) != 0) return -1;
    sectionLines_++;
    return 0;
  }
  int32_t header(const char *name) {
    char text[CONN_PERSISTENCE_LINE_BYTES];
    const int32_t n = ostrel_conn_persistency_utils_encode_section(prefix_, name, text, sizeof text);
    sectionLines_ = 0;
    return n < 0 ? n : append(text, uint32_t(n));
  }
  int32_t finish() { return used_ || !written_ ? flush() : 0; }
  bool failed() const { return writeFailed_; }

 private:
  int32_t append(const char *text, uint32_t n) {
    if (used_ + n > CONN_PERSISTENCE_LINE_BYTES && flush() != 0) return -1;
    std::memcpy(chunk_ + used_, text, n);
    used_ += n;
    return 0;
  }
  int32_t flush() {
    const LwM2MGenericData d{used_, reinterpret_cast<uint8_t *>(chunk_)};
    if (setContentOnFileAsValue(side_, &d, written_ ? 1 : 0) != 0) {
      writeFailed_ = true;
      return -1;
    }
    written_ = true;
    used_ = 0;
    return 0;
  }
  const char *prefix_;
  const char *side_;
  char *chunk_ = nullptr;
  uint32_t used_ = 0;
  uint32_t sectionLines_ = 0;
  bool written_ = false;
  bool writeFailed_ = false;
};

// Reads the file into the list, as load_cfg describes; the list is
// emptied first.
int32_t load_file(uint32_t task, uint32_t feature, const char *path, Lwm2mList *list, int32_t *failedOut) {
  const FeatureOps &ops = *ops_of(feature);
  if (failedOut) *failedOut = 0;
  if (ostrel_lwm2m_utils_files_exists(path) != 0) return 0;
  YMRA_FS_FILE *f = ymra_fs_fopen(path, "r");
  if (!f) {
    LWM2M_ERROR("%s Load content failed (feature %d)", ops.prefix, int(feature));
    return 0;
  }
  char *buffer = static_cast<char *>(ymra_os_malloc(CONN_PERSISTENCE_LINE_BYTES));
  if (!buffer) {
    ymra_fs_fclose(f);
    return LWM2M_NO_MEMORY;
  }
  if (ops.listReset(list) != 0) LWM2M_INFO("%s Failed to clean info list before loading new contents", ops.prefix);
  int32_t failed = 0;
  bool current = false;
  uint32_t section = 0;
  while (ymra_fs_fgets(buffer, int(CONN_PERSISTENCE_LINE_BYTES), f)) {
    const size_t n = std::strlen(buffer);
    if (n && buffer[n - 1] != '\n' && n + 1 == CONN_PERSISTENCE_LINE_BYTES) {
      // A physical line longer than the buffer (the writer makes none): the
      // rest of it is passed over and the line counts as failed.
      char rest[256];
      while (ymra_fs_fgets(rest, sizeof rest, f)) {
        const size_t r = std::strlen(rest);
        if (r && rest[r - 1] == '\n') break;
      }
      failed++;
      continue;
    }
    Lwm2mUtil_StripCRLF(buffer);
    if (ostrel_conn_persistency_utils_is_line_to_skip(buffer) == 1) continue;
    if (ostrel_conn_persistency_utils_is_section_id(buffer) == 1) {
      current = ostrel_conn_persistency_decode_section_id(feature, buffer, &section) == 0;
      continue;
    }
    if (!current) continue;
    ConnPersistenceLine line{};
    int32_t rc = ostrel_conn_persistency_utils_decode_line(ops.prefix, buffer, &line);
    if (rc == 0) rc = ostrel_conn_persistency_decode_section_info(task, feature, section, list, &line);
    ostrel_conn_persistency_utils_reset_line(&line);
    if (rc != 0 && rc != LWM2M_END_OF_DATA) failed++;
  }
  ymra_os_free(buffer);
  if (ymra_fs_fclose(f) != 0) LWM2M_INFO("Failed closing file");
  if (failedOut) *failedOut = failed;
  return 0;
}

int32_t check(uint32_t task, uint32_t feature) {
  if (!ops_of(feature)) {
    LWM2M_ERROR("%s Connection type ID %d not managed", kPrefix, int(feature));
    return LWM2M_BAD_ARGS;
  }
  // A task number of no agent is refused; the task of an agent whose
  // carrier configuration is not the active one keeps no files (-3).
  if (ostrel_lwm2m_cc_check_task(task, 0) != 1) return LWM2M_BAD_ARGS;
  return ostrel_lwm2m_cc_check_task(task, 1) == 1 ? 0 : CONN_PERSISTENCE_NOT_AVAILABLE;
}

}  // namespace

// ---- field helpers ------------------------------------------------------------------------
int32_t copy_cfg_name(const char *name, char *out, uint32_t size) {
  const size_t n = std::strlen(name);
  if (!out || n + 1 > size) return LWM2M_ERR;
  std::memcpy(out, name, n + 1);
  return 0;
}

int32_t set_bytes(LwM2MGenericData &d, const void *bytes, uint32_t count) {
  if (!count) {
    ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
    return 0;
  }
  return ostrel_lwm2m_utils_generic_set(kLwm2mSrc, __LINE__, &d, bytes, count, 0);
}

void clear(LwM2MGenericData &d) {
  if (d.data) ostrel_lwm2m_utils_wipe(d.data, d.size);
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
}

int32_t SectionCount::result(const char *prefix, uint32_t *failed) const {
  if (bad_) LWM2M_INFO("%s nr of internal write failed %d", prefix, int(bad_));
  if (failed) *failed = bad_;
  if (!lines_) return LWM2M_END_OF_DATA;
  if (bad_ == lines_) {
    LWM2M_ERROR("%s encode failed. RES %d", prefix, int(LWM2M_ERR));
    return LWM2M_ERR;
  }
  return 0;
}

int32_t free_list(Lwm2mList *list) {
  if (!list) return LWM2M_BAD_ARGS;
  if (!list->next) Lwm2mList_Init(list);
  while (list->next != list) {
    Lwm2mList *p = list->next;
    Lwm2mList_Remove(p);
    ymra_os_free(p);
  }
  return 0;
}

bool server_id_ok(uint32_t shortServerId) { return shortServerId >= 1 && shortServerId <= 65535; }

Line::Line(uint8_t keys, uint8_t values) {
  ok_ = ostrel_conn_persistency_utils_init_line(&line_, keys, values) == 0;
}
Line::~Line() { ostrel_conn_persistency_utils_reset_line(&line_); }

namespace {
bool set_field(LwM2MGenericData &f, const char *format, va_list args) {
  char text[CONN_PERSISTENCE_LINE_BYTES + 1];
  const int n = std::vsnprintf(text, sizeof text, format, args);
  if (n < 0 || uint32_t(n) > CONN_PERSISTENCE_LINE_BYTES) return false;
  return set_bytes(f, text, uint32_t(n)) == 0;
}
}  // namespace

bool Line::key(uint8_t index, const char *format, ...) {
  if (!ok_ || index >= line_.keyCount) return false;
  va_list args;
  va_start(args, format);
  const bool r = set_field(line_.keys[index], format, args);
  va_end(args);
  return r;
}

bool Line::value(uint8_t index, const char *format, ...) {
  if (!ok_ || index >= line_.valueCount) return false;
  va_list args;
  va_start(args, format);
  const bool r = set_field(line_.values[index], format, args);
  va_end(args);
  return r;
}

bool Line::value_text(uint8_t index, const char *text, uint32_t length) {
  if (!ok_ || index >= line_.valueCount || length > CONN_PERSISTENCE_LINE_BYTES) return false;
  return set_bytes(line_.values[index], text, length) == 0;
}

bool Line::value_hex(uint8_t index, const uint8_t *bytes, uint32_t count) {
  if (!ok_ || index >= line_.valueCount || 2ull * count > CONN_PERSISTENCE_LINE_BYTES) return false;
  if (!count) return set_bytes(line_.values[index], nullptr, 0) == 0;
  if (ostrel_lwm2m_utils_generic_resize(kLwm2mSrc, __LINE__, &line_.values[index], 2 * count) != 0) return false;
  ostrel_lwm2m_utils_bytes_to_hexstr(reinterpret_cast<char *>(line_.values[index].data), bytes, count);
  return true;
}

bool scan(const LwM2MGenericData &f, const char *format, void *out) {
  const char *t = text_of(f);
  if (!*t) return false;
  char conv[16];
  int used = 0;
  std::snprintf(conv, sizeof conv, "%s%%n", format);
  // The whole field must convert: "12x" is no number.
  return std::sscanf(t, conv, out, &used) == 1 && t[used] == 0;
}

bool hex(const LwM2MGenericData &f, uint32_t count, LwM2MGenericData &out) {
  clear(out);
  if (!count) return true;
  const char *t = text_of(f);
  if (std::strlen(t) != 2ull * count) return false;
  uint8_t *bytes = nullptr;
  if (ostrel_lwm2m_utils_hexstr_to_bytes(t, &bytes, 2 * count) != 0) return false;
  out.data = bytes;
  out.size = count;
  return true;
}

bool counts_match(const char *prefix, const ConnPersistenceLine &line, uint8_t keys, uint8_t values) {
  if (line.keyCount == keys && line.valueCount == values) return true;
  LWM2M_ERROR("%s mismatch - expected pair %d-%d, got pair %d-%d", prefix, int(keys), int(values),
              int(line.keyCount), int(line.valueCount));
  return false;
}

}  // namespace connpersist

using namespace connpersist;

namespace connpersist {

int32_t ostrel_conn_persistency_decode_section_info(uint32_t task, uint32_t feature, uint32_t section, Lwm2mList *list,
                                                    const ConnPersistenceLine *line) {
  const FeatureOps *ops = ops_of(feature);
  const int32_t rc = ops && list && line ? ops->decode(task, section, list, *line) : LWM2M_BAD_ARGS;
  if (rc != 0 && rc != LWM2M_END_OF_DATA)
    LWM2M_ERROR("%s: failed to decode section info for %d", prefix_of(feature), int(feature));
  return rc;
}

int32_t ostrel_conn_persistency_encode_section_info(uint32_t feature, Lwm2mList *list, uint32_t section, LineSink &sink,
                                                    uint32_t *failed) {
  const FeatureOps *ops = ops_of(feature);
  const int32_t rc = ops && list ? ops->encode(list, section, sink, failed) : LWM2M_BAD_ARGS;
  if (rc != 0 && rc != LWM2M_END_OF_DATA)
    LWM2M_ERROR("%s: failed to encode section for %d", prefix_of(feature), int(feature));
  return rc;
}

}  // namespace connpersist

extern "C" {

// ---- paths ----------------------------------------------------------------------------------
int32_t ostrel_conn_persistency_get_cfg_dir(uint32_t task, char *out, uint32_t size) {
  if (!out || !size) return LWM2M_BAD_ARGS;
  const int n = std::snprintf(out, size, "%s/%s/%s/", "lwm2m", ostrel_lwm2m_get_carrier_name(task), "config");
  if (n < 0 || uint32_t(n) + 1 > size || uint32_t(n) + 1 > CONN_PERSISTENCE_PATH_BYTES) {
    LWM2M_ERROR("%s failed to retrieve CFG dir for %d", kPrefix, int(task));
    out[0] = 0;
    return LWM2M_ERR;
  }
  return 0;
}

int32_t ostrel_conn_persistency_get_cfg_filename(uint32_t task, uint32_t feature, char *out, uint32_t size) {
  const FeatureOps *ops = ops_of(feature);
  if (!out || !size || !ops) return LWM2M_BAD_ARGS;
  char dir[kPathRoom], name[kPathRoom];
  int n = -1;
  if (ostrel_conn_persistency_get_cfg_dir(task, dir, sizeof dir) == 0 && ops->getCfgName(name, sizeof name) == 0)
    n = std::snprintf(out, size, "%s%s", dir, name);
  if (n < 0 || uint32_t(n) + 1 > size || uint32_t(n) + 1 > CONN_PERSISTENCE_PATH_BYTES) {
    LWM2M_ERROR("%s failed to retrieve CFG filename for %d", ops->prefix, int(feature));
    out[0] = 0;
    return LWM2M_ERR;
  }
  return 0;
}

int32_t ostrel_conn_persistency_is_enabled(uint32_t task, uint32_t feature) { return check(task, feature); }

// ---- sections and lines ---------------------------------------------------------------------------
int32_t ostrel_conn_persistency_get_sections(uint32_t feature, ConnPersistenceSection **sections, uint32_t *count) {
  const FeatureOps *ops = ops_of(feature);
  if (!ops || !sections || !count) {
    LWM2M_ERROR("%s: failed to retrieve accepted sections for %d", prefix_of(feature), int(feature));
    return LWM2M_BAD_ARGS;
  }
  const ConnPersistenceSection *table = nullptr;
  uint32_t rows = 0;
  if (ops->getSections(&table, &rows) != 0) return LWM2M_ERR;
  auto *copy = static_cast<ConnPersistenceSection *>(ymra_os_malloc(sizeof(ConnPersistenceSection) * rows));
  if (!copy) return LWM2M_NO_MEMORY;
  std::memcpy(copy, table, sizeof(ConnPersistenceSection) * rows);
  *sections = copy;
  *count = rows;
  return 0;
}

int32_t ostrel_conn_persistency_decode_section_id(uint32_t feature, const char *header, uint32_t *id) {
  const FeatureOps *ops = ops_of(feature);
  if (!ops || !header || !id) return LWM2M_BAD_ARGS;
  char name[kHeaderNameMax];
  const ConnPersistenceSection *table = nullptr;
  uint32_t rows = 0;
  int32_t rc = ostrel_conn_persistency_utils_decode_section(ops->prefix, header, name, sizeof name);
  if (rc == 0) rc = ops->getSections(&table, &rows);
  if (rc == 0) {
    rc = LWM2M_ERR;
    for (uint32_t s = 0; s < rows; s++)
      if (std::strncmp(table[s].name, name, std::strlen(name)) == 0) {
        *id = s;
        rc = 0;
        break;
      }
  }
  if (rc != 0) LWM2M_ERROR("%s: failed to decode section ID. RES %d", ops->prefix, int(rc));
  return rc;
}

int32_t ostrel_conn_persistency_utils_decode_section(const char *prefix, const char *text, char *name, uint32_t room) {
  if (!prefix) prefix = kPrefix;
  const char *close = text && text[0] == '[' ? std::strchr(text, ']') : nullptr;
  const uint32_t length = close ? uint32_t(close - text - 1) : 0;
  if (!name || length < 1 || length >= kHeaderNameMax || length >= room) {
    LWM2M_ERROR("%s Decode section failed. RES %d", prefix, int(LWM2M_ERR));
    return LWM2M_ERR;
  }
  std::memcpy(name, text + 1, length);
  name[length] = 0;
  return 0;
}

int32_t ostrel_conn_persistency_utils_init_line(ConnPersistenceLine *line, uint8_t keys, uint8_t values) {
  if (!line) return LWM2M_BAD_ARGS;
  *line = ConnPersistenceLine{};
  line->keys = static_cast<LwM2MGenericData *>(ymra_os_calloc(sizeof(LwM2MGenericData) * (keys ? keys : 1)));
  line->values = static_cast<LwM2MGenericData *>(ymra_os_calloc(sizeof(LwM2MGenericData) * (values ? values : 1)));
  if (!line->keys || !line->values) {
    ostrel_conn_persistency_utils_reset_line(line);
    LWM2M_ERROR("%s init line failed. RES %d", kPrefix, int(LWM2M_NO_MEMORY));
    return LWM2M_NO_MEMORY;
  }
  line->keyCount = keys;
  line->valueCount = values;
  return 0;
}

int32_t ostrel_conn_persistency_utils_reset_line(ConnPersistenceLine *line) {
  if (!line) return LWM2M_BAD_ARGS;
  for (uint8_t k = 0; line->keys && k < line->keyCount; k++) clear(line->keys[k]);
  for (uint8_t v = 0; line->values && v < line->valueCount; v++) clear(line->values[v]);
  ymra_os_free(line->keys);
  ymra_os_free(line->values);
  *line = ConnPersistenceLine{};
  return 0;
}

namespace {
// The fields of text[0, n) split at sep, each kept terminated: count, or
// -1 (too many, or no memory).
int32_t split(const char *text, size_t n, char sep, LwM2MGenericData *fields, uint32_t room) {
  uint32_t count = 0;
  size_t start = 0;
  for (size_t i = 0; i <= n; i++) {
    if (i < n && text[i] != sep) continue;
    if (fields) {
      if (count >= room) return -1;
      char *copy = static_cast<char *>(ymra_os_calloc(uint32_t(i - start + 1)));
      if (!copy) return -1;
      std::memcpy(copy, text + start, i - start);
      fields[count].data = reinterpret_cast<uint8_t *>(copy);
      fields[count].size = uint32_t(i - start + 1);
    }
    count++;
    start = i + 1;
  }
  return int32_t(count);
}
}  // namespace

int32_t ostrel_conn_persistency_utils_decode_line(const char *prefix, const char *text, ConnPersistenceLine *line) {
  if (!text || !line) return LWM2M_BAD_ARGS;
  if (!prefix) prefix = kPrefix;
  const char *eq = std::strchr(text, '=');
  const char *comma = std::strchr(text, ',');
  const char *underscore = eq ? std::strchr(eq, '_') : nullptr;
  if (!eq || (comma && comma < eq) || underscore) {
    LWM2M_ERROR("%s Wrong syntax about key-value pairs", prefix);
    return LWM2M_ERR;
  }
  const size_t keyLength = size_t(eq - text), valueLength = std::strlen(eq + 1);
  const int32_t keys = split(text, keyLength, '_', nullptr, 0);
  const int32_t values = split(eq + 1, valueLength, ',', nullptr, 0);
  if (keys > 255 || values > 255) {
    LWM2M_ERROR("%s Decode line failed. RES %d", prefix, int(LWM2M_ERR));
    return LWM2M_ERR;
  }
  int32_t rc = ostrel_conn_persistency_utils_init_line(line, uint8_t(keys), uint8_t(values));
  if (rc == 0 && (split(text, keyLength, '_', line->keys, line->keyCount) < 0 ||
                  split(eq + 1, valueLength, ',', line->values, line->valueCount) < 0)) {
    ostrel_conn_persistency_utils_reset_line(line);
    rc = LWM2M_NO_MEMORY;
  }
  if (rc != 0) LWM2M_ERROR("%s Decode line failed. RES %d", prefix, int(rc));
  return rc;
}

int32_t ostrel_conn_persistency_utils_encode_line(const char *prefix, const ConnPersistenceLine *line, char *out,
                                                  uint32_t room) {
  if (!prefix) prefix = kPrefix;
  int32_t rc = 0;
  uint32_t n = 0;
  auto add = [&](const void *bytes, uint32_t count) {
    if (rc == 0 && (uint64_t(n) + count >= CONN_PERSISTENCE_LINE_BYTES || uint64_t(n) + count >= room)) rc = LWM2M_ERR;
    if (rc != 0) return;
    if (count) std::memcpy(out + n, bytes, count);
    n += count;
  };
  if (!line || !out || !line->keyCount || !line->valueCount || !line->keys || !line->values) rc = LWM2M_BAD_ARGS;
  for (uint8_t k = 0; rc == 0 && k < line->keyCount; k++) {
    if (k) add("_", 1);
    add(line->keys[k].data, line->keys[k].size);
  }
  add("=", 1);
  for (uint8_t v = 0; rc == 0 && v < line->valueCount; v++) {
    if (v) add(",", 1);
    add(line->values[v].data, line->values[v].size);
  }
  add("\r\n", 2);
  if (rc != 0) {
    LWM2M_ERROR("%s Encode line failed. RES %d", prefix, int(rc));
    return rc;
  }
  out[n] = 0;
  return int32_t(n);
}

int32_t ostrel_conn_persistency_utils_encode_section(const char *prefix, const char *name, char *out, uint32_t room) {
  if (!prefix) prefix = kPrefix;
  const int n = name && out ? std::snprintf(out, room, "[%s]\r\n", name) : -1;
  if (n < 0 || uint32_t(n) >= room || uint32_t(n) >= CONN_PERSISTENCE_LINE_BYTES) {
    LWM2M_ERROR("%s Encode section failed. RES %d", prefix, int(LWM2M_ERR));
    return LWM2M_ERR;
  }
  return n;
}

int32_t ostrel_conn_persistency_utils_is_line_to_skip(const char *text) {
  if (!text) return LWM2M_BAD_ARGS;
  const char *p = Lwm2mUtil_SkipSpaces(text);
  return *p == ';' || *p == 0 ? 1 : 0;
}

int32_t ostrel_conn_persistency_utils_is_section_id(const char *text) {
  if (!text) return LWM2M_BAD_ARGS;
  return text[0] == '[' ? 1 : 0;
}

// ---- the calls --------------------------------------------------------------------------------------
int32_t ostrel_conn_persistency_update_info(uint32_t task, uint32_t feature, Lwm2mList *list, const void *record,
                                           uint32_t mode) {
  const FeatureOps *ops = ops_of(feature);
  if (!ops || !list || !record || mode > CONN_PERSISTENCE_REMOVE) return LWM2M_BAD_ARGS;
  const int32_t rc = ops->apply(task, list, record, mode);
  if (rc != 0 && rc != CONN_PERSISTENCE_NOT_AVAILABLE) LWM2M_ERROR("%s update config failed. RES %d", ops->prefix, int(rc));
  return rc;
}

int32_t ostrel_conn_persistency_load_cfg(uint32_t task, uint32_t feature, Lwm2mList *list, int32_t *failed) {
  if (failed) *failed = 0;
  int32_t rc = list ? check(task, feature) : LWM2M_BAD_ARGS;
  char path[kPathRoom];
  if (rc == 0) rc = ostrel_conn_persistency_get_cfg_filename(task, feature, path, sizeof path);
  if (rc == 0) rc = load_file(task, feature, path, list, failed);
  if (rc != 0) LWM2M_ERROR("%s Load CFG failed (feature %d). RES %d", prefix_of(feature), int(feature), int(rc));
  return rc;
}

int32_t ostrel_conn_persistency_update_cfg(uint32_t task, uint32_t feature, const void *record, uint32_t mode,
                                           int32_t *failedOut) {
  if (failedOut) *failedOut = 0;
  int32_t rc = record && mode <= CONN_PERSISTENCE_REMOVE ? check(task, feature) : LWM2M_BAD_ARGS;
  char path[kPathRoom], side[kPathRoom + 4];
  if (rc == 0 && suspended(task, feature)) return 0;
  if (rc == 0) rc = ostrel_conn_persistency_get_cfg_filename(task, feature, path, sizeof path);
  const FeatureOps *ops = ops_of(feature);
  Lwm2mList list;
  Lwm2mList_Init(&list);
  int32_t failed = 0;
  if (rc == 0) rc = load_file(task, feature, path, &list, nullptr);
  if (rc == 0) rc = ostrel_conn_persistency_update_info(task, feature, &list, record, mode);
  if (rc == 0) {
    std::snprintf(side, sizeof side, "%s.new", path);
    Writer out(ops->prefix, side);
    if (!out.ready()) rc = LWM2M_NO_MEMORY;
    const ConnPersistenceSection *table = nullptr;
    uint32_t rows = 0;
    if (rc == 0 && ops->getSections(&table, &rows) != 0) rc = LWM2M_ERR;
    for (uint32_t s = 0; rc == 0 && s < rows; s++) {
      if (out.header(table[s].name) != 0) {
        rc = LWM2M_ERR;
        break;
      }
      uint32_t notBuilt = 0;
      const int32_t lines = ostrel_conn_persistency_encode_section_info(feature, &list, s, out, &notBuilt);
      failed += int32_t(notBuilt);
      if (lines != 0 && lines != LWM2M_END_OF_DATA) rc = LWM2M_ERR;
    }
    if (rc == 0) rc = out.finish();
    if (rc == 0 && out.failed()) rc = LWM2M_ERR;
    // The new file takes the old one's place whole, or neither stays.
    if (rc == 0 && efs_rename(side, path) != 0) rc = LWM2M_ERR;
    if (rc != 0) {
      if (ostrel_lwm2m_utils_files_exists(side) == 0) ostrel_lwm2m_utils_files_remove(side);
      ostrel_lwm2m_utils_files_remove(path);
    }
  }
  if (ops) ops->listReset(&list);
  if (failedOut) *failedOut = failed;
  if (rc != 0 && rc != CONN_PERSISTENCE_NOT_AVAILABLE)
    LWM2M_ERROR("%s Update CFG failed (feature %d). RES %d", prefix_of(feature), int(feature), int(rc));
  return rc;
}

int32_t ostrel_conn_persistency_reset_cfg(uint32_t task, uint32_t feature) {
  int32_t rc = check(task, feature);
  char path[kPathRoom];
  if (rc == 0 && ostrel_conn_persistency_get_cfg_filename(task, feature, path, sizeof path) != 0) {
    LWM2M_ERROR("%s Missing CFG filename (feature %d)", prefix_of(feature), int(feature));
    rc = LWM2M_ERR;
  }
  if (rc == 0) rc = ostrel_lwm2m_utils_files_remove(path) == 0 ? 0 : LWM2M_ERR;
  if (rc != 0 && rc != CONN_PERSISTENCE_NOT_AVAILABLE)
    LWM2M_ERROR("%s Reset CFG failed (feature %d). RES %d", prefix_of(feature), int(feature), int(rc));
  return rc;
}

int32_t ostrel_conn_persistency_suspend(uint32_t task, uint32_t feature) {
  const int32_t rc = ostrel_conn_persistency_reset_cfg(task, feature);
  if (rc == 0) g_suspended[task] = uint8_t(g_suspended[task] | 1u << feature);
  return rc;
}

int32_t ostrel_conn_persistency_reset_cfg_info(uint32_t feature, Lwm2mList *list) {
  const FeatureOps *ops = ops_of(feature);
  const int32_t rc = ops && list ? ops->listReset(list) : LWM2M_BAD_ARGS;
  if (rc != 0) LWM2M_ERROR("%s Reset configuration info for %d failed. RES %d", prefix_of(feature), int(feature), int(rc));
  return rc;
}

int32_t ostrel_conn_persistency_reset_info(uint32_t feature, void *record) {
  const FeatureOps *ops = ops_of(feature);
  const int32_t rc = ops && record ? ops->infoReset(record) : LWM2M_BAD_ARGS;
  if (rc != 0) LWM2M_ERROR("%s Reset info for %d failed. RES %d", prefix_of(feature), int(feature), int(rc));
  return rc;
}

// ---- string helpers ------------------------------------------------------------------------------------
const char *Lwm2mUtil_StrRStr(const char *text, const char *pattern) {
  if (!text || !pattern) return nullptr;
  const size_t n = std::strlen(text), m = std::strlen(pattern);
  if (m > n) return nullptr;
  for (size_t i = n - m + 1; i-- > 0;)
    if (std::memcmp(text + i, pattern, m) == 0) return text + i;
  return nullptr;
}

const char *Lwm2mUtil_SkipSpaces(const char *text) {
  if (!text) return nullptr;
  while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n' || *text == '\v' || *text == '\f') text++;
  return text;
}

int32_t ostrel_lwm2m_uri_is_persistable(const LwM2MUri *uri) {
  return uri && ostrel_lwm2m_uri_is_valid(uri) == 1 && uri->object != 0 ? 1 : 0;
}

}  // extern "C"
