// Feature OBSQUEUE ("obsQueue_cfg"): the notifications the agent's
// observation queue captured while they could not be sent, one line per
// capture. The list is the queue's own record list (LwM2MObsNotifyInfo
// with its LwM2MObsSequence captures), emptied by the queue's list reset.
#include <cstring>

#include "conn_persistency_internal.h"
#include "ymra_os.h"

namespace connpersist {
namespace {

constexpr char kLwm2mSrc[] = "ostrel_conn_persistency_obsqueue";
constexpr char kPrefix[] = "ConnPersistence: OBSQUEUE - ";
constexpr ConnPersistenceSection kSections[] = {{0, 6, 5, "CAPTURE_DEETS"}};

using Notify = LwM2MObsNotifyInfo;
using Capture = LwM2MObsSequence;

int32_t info_reset(void *) { return 0; }

int32_t list_reset(Lwm2mList *list) {
  if (!list) return LWM2M_BAD_ARGS;
  if (!list->next) Lwm2mList_Init(list);
  return ostrel_lwm2m_obsq_list_reset(list);
}

int32_t ostrel_conn_persistency_obsqueue_update_info(uint32_t, Lwm2mList *list, const void *record, uint32_t mode) {
  const auto &r = *static_cast<const ConnPersistenceObsQueueRecord *>(record);
  if (!server_id_ok(r.key.shortServerId)) return LWM2M_BAD_ARGS;
  const bool serverWide = ostrel_lwm2m_uri_is_persistable(&r.key.path) != 1;
  if (serverWide && mode != CONN_PERSISTENCE_REMOVE) return LWM2M_BAD_ARGS;
  if (mode == CONN_PERSISTENCE_SET && !r.capture) return LWM2M_BAD_ARGS;
  // The capture as a record of the queue's own form, its payload the
  // caller's (the merge copies it); a path that is not persisted stands
  // for the whole server.
  Notify n{};
  n.key = r.key;
  if (serverWide) n.key.path.object = LWM2M_URI_UNSET;
  Lwm2mList_Init(&n.sequences);
  Capture c{};
  if (r.capture) {
    c.payload.size = r.capture->payloadLength;
    c.payload.data = const_cast<uint8_t *>(r.capture->payload);
    c.content = r.capture->content;
    c.firstTime = r.capture->time;
    c.messageId = r.capture->messageId;
    c.sequence = r.capture->sequence;
    Lwm2mList_AddTail(&c.link, &n.sequences);
  }
  const int32_t rc =
      ostrel_lwm2m_obsq_live_update(list, &n, mode == CONN_PERSISTENCE_REMOVE ? LWM2M_OBSQ_REMOVE : LWM2M_OBSQ_ADD);
  if (rc != 0) LWM2M_ERROR("%s Update info failed. RES %d", kPrefix, int(rc));
  return rc;
}

int32_t ostrel_conn_persistency_obsqueue_encode(Lwm2mList *list, uint32_t, LineSink &sink, uint32_t *failed) {
  SectionCount count;
  for (Lwm2mList *p = list->next; p != list; p = p->next) {
    const Notify &n = *element_of<Notify>(p);
    for (Lwm2mList *q = n.sequences.next; q != &n.sequences; q = q->next) {
      const Capture &c = *element_of<Capture>(q);
      Line line(6, 5);
      bool ok = c.payload.size < CONN_PERSISTENCE_CAPTURE_MAX_BYTES;
      if (!ok) LWM2M_ERROR("%s Line size protection reached", kPrefix);
      ok = ok && line.key(0, "%hu", n.key.shortServerId) && line.key(1, "%hu", n.key.path.object) &&
           line.key(2, "%hu", n.key.path.instance) && line.key(3, "%hu", n.key.path.resource) &&
           line.key(4, "%hu", n.key.path.resourceInstance) && line.key(5, "%u", c.sequence) &&
           line.value(0, "%u", unsigned(c.payload.size)) && line.value_hex(1, c.payload.data, c.payload.size) &&
           line.value(2, "%d", int32_t(c.content)) && line.value(3, "%llu", (unsigned long long)c.firstTime) &&
           line.value(4, "%u", c.messageId);
      if (!ok) LWM2M_ERROR("%s encode capture failed. RES %d", kPrefix, int(LWM2M_ERR));
      count.line(ok && sink.put(line.get()) == 0);
    }
  }
  return count.result(kPrefix, failed);
}

int32_t ostrel_conn_persistency_obsqueue_decode(uint32_t task, uint32_t section, Lwm2mList *list,
                                                const ConnPersistenceLine &line) {
  if (section != 0) return LWM2M_BAD_ARGS;
  if (!counts_match(kPrefix, line, 6, 5)) return LWM2M_ERR;
  ConnPersistenceObsQueueRecord tmp{};
  LwM2MObsQueueSeqInfo capture{};
  unsigned count = 0;
  int tag = 0;
  unsigned long long t = 0;
  LwM2MGenericData payload{};
  int32_t rc = 0;
  if (!scan(line.keys[0], "%hu", &tmp.key.shortServerId) || !scan(line.keys[1], "%hu", &tmp.key.path.object) ||
      !scan(line.keys[2], "%hu", &tmp.key.path.instance) || !scan(line.keys[3], "%hu", &tmp.key.path.resource) ||
      !scan(line.keys[4], "%hu", &tmp.key.path.resourceInstance) || !scan(line.keys[5], "%u", &capture.sequence) ||
      !scan(line.values[0], "%u", &count) || !scan(line.values[2], "%d", &tag) || !scan(line.values[3], "%llu", &t) ||
      !scan(line.values[4], "%u", &capture.messageId)) {
    LWM2M_ERROR("%s invalid value detected", kPrefix);
    rc = LWM2M_ERR;
  } else if (count > CONN_PERSISTENCE_CAPTURE_MAX_BYTES || !hex(line.values[1], count, payload)) {
    LWM2M_INFO("%s Payload hex conversion failed. Size %d", kPrefix, int(count));
    rc = LWM2M_ERR;
  } else {
    capture.payload = payload.data;
    capture.payloadLength = payload.size;
    capture.content = uint32_t(tag);
    capture.time = t;
    tmp.capture = &capture;
    rc = ostrel_conn_persistency_obsqueue_update_info(task, list, &tmp, CONN_PERSISTENCE_SET);
  }
  clear(payload);
  if (rc != 0) LWM2M_ERROR("%s decode capture failed. RES %d", kPrefix, int(rc));
  return rc;
}

int32_t ostrel_conn_persistency_obsqueue_get_cfg_name(char *out, uint32_t size) {
  const int32_t rc = copy_cfg_name("obsQueue_cfg", out, size);
  if (rc != 0) LWM2M_ERROR("%s: failed to retrieve CFG filename. RES %d", kPrefix, int(rc));
  return rc;
}

int32_t ostrel_conn_persistency_obsqueue_get_sections(const ConnPersistenceSection **sections, uint32_t *count) {
  const int32_t rc = table_of(kSections, sections, count);
  return rc;
}

}  // namespace

const FeatureOps kObsQueueOps = {kPrefix,
                                 ostrel_conn_persistency_obsqueue_get_cfg_name,
                                 ostrel_conn_persistency_obsqueue_get_sections,
                                 ostrel_conn_persistency_obsqueue_decode,
                                 ostrel_conn_persistency_obsqueue_encode,
                                 list_reset,
                                 info_reset,
                                 ostrel_conn_persistency_obsqueue_update_info};

}  // namespace connpersist
