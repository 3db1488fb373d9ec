// What the framework (ostrel_conn_persistency.cpp) and the five features
// share: each feature's table of operations, and the field helpers with
// which the features build and read their lines.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "ostrel_conn_persistency.h"
#include "ymra_os.h"

namespace connpersist {

// Where a feature's encoder hands each line it built; the framework
// writes it out. put answers 0, or non-zero when the line could not be
// appended (counted as failed by the framework).
struct LineSink {
  virtual int32_t put(const ConnPersistenceLine &line) = 0;
  virtual ~LineSink() = default;
};

struct FeatureOps {
  const char *prefix;
  // The file name into out: 0, or -1 when it does not fit.
  int32_t (*getCfgName)(char *out, uint32_t size);
  // The feature's constant table of accepted sections and its row count.
  int32_t (*getSections)(const ConnPersistenceSection **sections, uint32_t *count);
  // One data line of a section, applied to the list with mode 0: 0, -101
  // (nothing to apply), another value for a rejected line.
  int32_t (*decode)(uint32_t task, uint32_t section, Lwm2mList *list, const ConnPersistenceLine &line);
  // The lines of one section, in list order, each through the sink: 0,
  // -101 when the section has no lines, -1 when lines existed but none was
  // built. *failed counts the lines that could not be built.
  int32_t (*encode)(Lwm2mList *list, uint32_t section, LineSink &sink, uint32_t *failed);
  int32_t (*listReset)(Lwm2mList *list);
  int32_t (*infoReset)(void *record);
  int32_t (*apply)(uint32_t task, Lwm2mList *list, const void *record, uint32_t mode);
};

extern const FeatureOps kSrvOps, kObsOps, kAttrOps, kObsQueueOps, kCoapOps;

// One data line of a section to the feature's decoder, and the lines of
// one section from the feature's encoder (the results of decode and
// encode above), each failure logged.
int32_t ostrel_conn_persistency_decode_section_info(uint32_t task, uint32_t feature, uint32_t section, Lwm2mList *list,
                                                    const ConnPersistenceLine *line);
int32_t ostrel_conn_persistency_encode_section_info(uint32_t feature, Lwm2mList *list, uint32_t section, LineSink &sink,
                                                    uint32_t *failed);

// The helpers behind each feature's file name and section table; the
// caller logs a failure in its own words.
int32_t copy_cfg_name(const char *name, char *out, uint32_t size);
template <uint32_t N>
int32_t table_of(const ConnPersistenceSection (&table)[N], const ConnPersistenceSection **sections, uint32_t *count) {
  if (!sections || !count) return LWM2M_BAD_ARGS;
  *sections = table;
  *count = N;
  return 0;
}

// ---- building a line ----------------------------------------------------------------
// A line of the section's counts, freed with it.
class Line {
 public:
  Line(uint8_t keys, uint8_t values);
  ~Line();
  Line(const Line &) = delete;
  Line &operator=(const Line &) = delete;
  bool ok() const { return ok_; }
  // A field as printf text; false when it would exceed the line size or
  // memory is short.
  bool key(uint8_t index, const char *format, ...) __attribute__((format(printf, 3, 4)));
  bool value(uint8_t index, const char *format, ...) __attribute__((format(printf, 3, 4)));
  // Upper-case hexadecimal text of the bytes (empty for none).
  bool value_hex(uint8_t index, const uint8_t *bytes, uint32_t count);
  // A value field that takes an already built text.
  bool value_text(uint8_t index, const char *text, uint32_t length);
  const ConnPersistenceLine &get() const { return line_; }

 private:
  ConnPersistenceLine line_{};
  bool ok_ = false;
};

// The count of a section's lines as an encoder builds them: the section
// has none (-101), fails when every line failed (-1), else 0.
class SectionCount {
 public:
  void line(bool ok) {
    lines_++;
    if (!ok) bad_++;
  }
  int32_t result(const char *prefix, uint32_t *failed) const;

 private:
  uint32_t lines_ = 0, bad_ = 0;
};

// ---- reading a line -------------------------------------------------------------------
// The text of a decoded field (decode_line keeps every field terminated).
inline const char *text_of(const LwM2MGenericData &f) { return f.data ? reinterpret_cast<const char *>(f.data) : ""; }
// One scanf conversion of the whole field: false when it yields nothing.
bool scan(const LwM2MGenericData &f, const char *format, void *out);
// count bytes from the field's 2 x count hexadecimal characters into out
// (count 0: empty). false when the text does not convert.
bool hex(const LwM2MGenericData &f, uint32_t count, LwM2MGenericData &out);
// The mismatch check of a line against the section's counts.
bool counts_match(const char *prefix, const ConnPersistenceLine &line, uint8_t keys, uint8_t values);

// ---- lists ---------------------------------------------------------------------------------
template <typename T> T *element_of(Lwm2mList *p) { return reinterpret_cast<T *>(p); }

// Unlinks and frees one element {link, info} after its info reset, and
// empties a list of such elements.
template <typename Element> void free_element(Element *e, int32_t (*reset)(void *)) {
  Lwm2mList_Remove(&e->link);
  reset(&e->info);
  ymra_os_free(e);
}
template <typename Element> int32_t free_elements(Lwm2mList *list, int32_t (*reset)(void *)) {
  if (!list) return LWM2M_BAD_ARGS;
  if (!list->next) Lwm2mList_Init(list);
  while (list->next != list) free_element(element_of<Element>(list->next), reset);
  return 0;
}

// Empties a list whose elements own nothing but themselves.
int32_t free_list(Lwm2mList *list);

// The generic data helpers with this file's trace position.
int32_t set_bytes(LwM2MGenericData &d, const void *bytes, uint32_t count);
void clear(LwM2MGenericData &d);

bool server_id_ok(uint32_t shortServerId);
// Prints a URI level, 65535 as -1.
inline int level(uint16_t v) { return v == LWM2M_URI_UNSET ? -1 : int(v); }

}  // namespace connpersist
