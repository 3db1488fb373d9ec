// Feature ATTR ("attr_cfg"): the notification attributes (pmin, pmax, gt,
// lt, st) servers wrote, one element per server and URI; the resource
// instance level does not tell elements apart.
#include "conn_persistency_internal.h"
#include "ymra_os.h"

namespace connpersist {
namespace {

constexpr char kLwm2mSrc[] = "ostrel_conn_persistency_attr";
constexpr char kPrefix[] = "ConnPersistence: ATTR - ";
constexpr ConnPersistenceSection kSections[] = {{0, 5, 10, "ATTRIBUTE_DEETS"}};

using Element = ConnPersistenceAttrElement;

int32_t info_reset(void *) { return 0; }

int32_t ostrel_conn_persistency_attr_list_reset(Lwm2mList *list) { return free_list(list); }

bool same(const ConnPersistenceAttrInfo &a, const ConnPersistenceAttrInfo &b) {
  return a.shortServerId == b.shortServerId && a.uri.object == b.uri.object && a.uri.instance == b.uri.instance &&
         a.uri.resource == b.uri.resource;
}

int32_t ostrel_conn_persistency_attr_update_info(uint32_t, Lwm2mList *list, const void *record, uint32_t mode) {
  const auto &r = *static_cast<const ConnPersistenceAttrInfo *>(record);
  int32_t rc = server_id_ok(r.shortServerId) && ostrel_lwm2m_uri_is_persistable(&r.uri) == 1 ? 0 : LWM2M_BAD_ARGS;
  Element *e = nullptr;
  for (Lwm2mList *p = list->next; rc == 0 && p != list && !e; p = p->next)
    if (same(element_of<Element>(p)->info, r)) e = element_of<Element>(p);
  if (rc == 0 && mode == CONN_PERSISTENCE_REMOVE) {
    if (e) {
      Lwm2mList_Remove(&e->link);
      ymra_os_free(e);
    }
  } else if (rc == 0) {
    if (!e && (e = static_cast<Element *>(ymra_os_calloc(sizeof(Element))))) Lwm2mList_AddTail(&e->link, list);
    if (e) e->info = r;
    else {
      LWM2M_ERROR("%s Failed to create attribute data for /%d/%d/%d (%d)", kPrefix, level(r.uri.object),
                  level(r.uri.instance), level(r.uri.resource), int(r.shortServerId));
      rc = LWM2M_NO_MEMORY;
    }
  }
  if (rc != 0) LWM2M_ERROR("%s Attributes not properly updated. RES %d", kPrefix, int(rc));
  return rc;
}

int32_t ostrel_conn_persistency_attr_encode(Lwm2mList *list, uint32_t, LineSink &sink, uint32_t *failed) {
  SectionCount count;
  auto flag = [](uint8_t f) { return (unsigned short)(f == 1 ? 1 : 0); };
  for (Lwm2mList *p = list->next; p != list; p = p->next) {
    const ConnPersistenceAttrInfo &i = element_of<Element>(p)->info;
    Line line(5, 10);
    const bool ok = line.key(0, "%hu", i.shortServerId) && line.key(1, "%hu", i.uri.object) &&
                    line.key(2, "%hu", i.uri.instance) && line.key(3, "%hu", i.uri.resource) &&
                    line.key(4, "%hu", i.uri.resourceInstance) && line.value(0, "%u", i.pmin) &&
                    line.value(1, "%hu", flag(i.pminSet)) && line.value(2, "%u", i.pmax) &&
                    line.value(3, "%hu", flag(i.pmaxSet)) && line.value(4, "%lf", i.gt) &&
                    line.value(5, "%hu", flag(i.gtSet)) && line.value(6, "%lf", i.lt) &&
                    line.value(7, "%hu", flag(i.ltSet)) && line.value(8, "%lf", i.st) &&
                    line.value(9, "%hu", flag(i.stSet));
    if (!ok) LWM2M_ERROR("%s encode attr details failed. RES %d", kPrefix, int(LWM2M_ERR));
    count.line(ok && sink.put(line.get()) == 0);
  }
  return count.result(kPrefix, failed);
}

int32_t ostrel_conn_persistency_attr_decode(uint32_t task, uint32_t section, Lwm2mList *list,
                                            const ConnPersistenceLine &line) {
  if (section != 0) return LWM2M_BAD_ARGS;
  if (!counts_match(kPrefix, line, 5, 10)) return LWM2M_ERR;
  ConnPersistenceAttrInfo tmp{};
  unsigned short set[5] = {};
  int32_t rc = 0;
  if (!scan(line.keys[0], "%hu", &tmp.shortServerId) || !scan(line.keys[1], "%hu", &tmp.uri.object) ||
      !scan(line.keys[2], "%hu", &tmp.uri.instance) || !scan(line.keys[3], "%hu", &tmp.uri.resource) ||
      !scan(line.keys[4], "%hu", &tmp.uri.resourceInstance) || !scan(line.values[0], "%u", &tmp.pmin) ||
      !scan(line.values[1], "%hu", &set[0]) || !scan(line.values[2], "%u", &tmp.pmax) ||
      !scan(line.values[3], "%hu", &set[1]) || !scan(line.values[4], "%lf", &tmp.gt) ||
      !scan(line.values[5], "%hu", &set[2]) || !scan(line.values[6], "%lf", &tmp.lt) ||
      !scan(line.values[7], "%hu", &set[3]) || !scan(line.values[8], "%lf", &tmp.st) ||
      !scan(line.values[9], "%hu", &set[4])) {
    LWM2M_ERROR("%s invalid value detected", kPrefix);
    rc = LWM2M_ERR;
  } else {
    LWM2M_INFO("%s decoding info for /%d/%d/%d-%d (%d)", kPrefix, level(tmp.uri.object), level(tmp.uri.instance),
               level(tmp.uri.resource), level(tmp.uri.resourceInstance), int(tmp.shortServerId));
    // Any value but 0 counts as present.
    tmp.pminSet = set[0] != 0;
    tmp.pmaxSet = set[1] != 0;
    tmp.gtSet = set[2] != 0;
    tmp.ltSet = set[3] != 0;
    tmp.stSet = set[4] != 0;
    rc = ostrel_conn_persistency_attr_update_info(task, list, &tmp, CONN_PERSISTENCE_SET);
  }
  if (rc != 0) LWM2M_ERROR("%s decode attribute details failed. RES %d", kPrefix, int(rc));
  return rc;
}

int32_t ostrel_conn_persistency_attr_get_cfg_name(char *out, uint32_t size) {
  const int32_t rc = copy_cfg_name("attr_cfg", out, size);
  if (rc != 0) LWM2M_ERROR("%s: failed to retrieve CFG filename. RES %d", kPrefix, int(rc));
  return rc;
}

int32_t ostrel_conn_persistency_attr_get_sections(const ConnPersistenceSection **sections, uint32_t *count) {
  const int32_t rc = table_of(kSections, sections, count);
  return rc;
}

}  // namespace

const FeatureOps kAttrOps = {kPrefix,
                             ostrel_conn_persistency_attr_get_cfg_name,
                             ostrel_conn_persistency_attr_get_sections,
                             ostrel_conn_persistency_attr_decode,
                             ostrel_conn_persistency_attr_encode,
                             ostrel_conn_persistency_attr_list_reset,
                             info_reset,
                             ostrel_conn_persistency_attr_update_info};

}  // namespace connpersist
