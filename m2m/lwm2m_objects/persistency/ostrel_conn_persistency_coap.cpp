// Feature COAP ("coap_cfg"): the CoAP transmission parameters set per
// network bearer, one element per bearer.
#include "conn_persistency_internal.h"
#include "ymra_os.h"

namespace connpersist {
namespace {

constexpr char kLwm2mSrc[] = "ostrel_conn_persistency_coap";
constexpr char kPrefix[] = "ConnPersistence: COAP - ";
constexpr ConnPersistenceSection kSections[] = {{0, 1, 2, "COAP_DEETS"}};

using Element = ConnPersistenceCoapElement;

int32_t info_reset(void *) { return 0; }

int32_t ostrel_conn_persistency_coap_list_reset(Lwm2mList *list) { return free_list(list); }

int32_t ostrel_conn_persistency_coap_update_info(uint32_t, Lwm2mList *list, const void *record, uint32_t mode) {
  const auto &r = *static_cast<const ConnPersistenceCoapInfo *>(record);
  Element *e = nullptr;
  for (Lwm2mList *p = list->next; p != list && !e; p = p->next)
    if (element_of<Element>(p)->info.bearer == r.bearer) e = element_of<Element>(p);
  int32_t rc = 0;
  if (mode == CONN_PERSISTENCE_REMOVE) {
    if (e) {
      Lwm2mList_Remove(&e->link);
      ymra_os_free(e);
    }
  } else {
    if (!e && (e = static_cast<Element *>(ymra_os_calloc(sizeof(Element))))) Lwm2mList_AddTail(&e->link, list);
    if (e) e->info = r;
    else {
      LWM2M_ERROR("%s Failed to create CoAP data for net bearer %d", kPrefix, int(r.bearer));
      rc = LWM2M_NO_MEMORY;
    }
  }
  if (rc != 0) LWM2M_ERROR("%s Coaps not properly updated. RES %d", kPrefix, int(rc));
  return rc;
}

int32_t ostrel_conn_persistency_coap_encode(Lwm2mList *list, uint32_t, LineSink &sink, uint32_t *failed) {
  SectionCount count;
  for (Lwm2mList *p = list->next; p != list; p = p->next) {
    const ConnPersistenceCoapInfo &i = element_of<Element>(p)->info;
    Line line(1, 2);
    const bool ok = line.key(0, "%d", int(i.bearer)) && line.value(0, "%u", unsigned(i.ackTimeout)) &&
                    line.value(1, "%u", unsigned(i.maxRetransmit));
    if (!ok) LWM2M_ERROR("%s encode coap details failed. RES %d", kPrefix, int(LWM2M_ERR));
    count.line(ok && sink.put(line.get()) == 0);
  }
  return count.result(kPrefix, failed);
}

int32_t ostrel_conn_persistency_coap_decode(uint32_t task, uint32_t section, Lwm2mList *list,
                                            const ConnPersistenceLine &line) {
  if (section != 0) return LWM2M_BAD_ARGS;
  if (!counts_match(kPrefix, line, 1, 2)) return LWM2M_ERR;
  ConnPersistenceCoapInfo tmp{};
  unsigned ack = 0, retransmit = 0;
  int32_t rc = 0;
  if (!scan(line.keys[0], "%d", &tmp.bearer) || !scan(line.values[0], "%u", &ack) ||
      !scan(line.values[1], "%u", &retransmit)) {
    LWM2M_ERROR("%s invalid value detected", kPrefix);
    rc = LWM2M_ERR;
  } else {
    // The low 8 bits: the parameters are bytes in memory.
    tmp.ackTimeout = uint8_t(ack);
    tmp.maxRetransmit = uint8_t(retransmit);
    LWM2M_INFO("%s decoding info for %d", kPrefix, int(tmp.bearer));
    rc = ostrel_conn_persistency_coap_update_info(task, list, &tmp, CONN_PERSISTENCE_SET);
  }
  if (rc != 0) LWM2M_ERROR("%s decode CoAP details failed. RES %d", kPrefix, int(rc));
  return rc;
}

int32_t ostrel_conn_persistency_coap_get_cfg_name(char *out, uint32_t size) {
  const int32_t rc = copy_cfg_name("coap_cfg", out, size);
  if (rc != 0) LWM2M_ERROR("%s: failed to retrieve CFG filename. RES %d", kPrefix, int(rc));
  return rc;
}

int32_t ostrel_conn_persistency_coap_get_sections(const ConnPersistenceSection **sections, uint32_t *count) {
  const int32_t rc = table_of(kSections, sections, count);
  return rc;
}

}  // namespace

const FeatureOps kCoapOps = {kPrefix,
                             ostrel_conn_persistency_coap_get_cfg_name,
                             ostrel_conn_persistency_coap_get_sections,
                             ostrel_conn_persistency_coap_decode,
                             ostrel_conn_persistency_coap_encode,
                             ostrel_conn_persistency_coap_list_reset,
                             info_reset,
                             ostrel_conn_persistency_coap_update_info};

}  // namespace connpersist
