// Feature OBS ("obs_cfg"): the observations servers set up, so that a
// client restarted goes on notifying with the same token, sequence and
// message numbering; under each, the last values of its resource
// instances.
#include <cstring>

#include "conn_persistency_internal.h"
#include "ymra_os.h"

namespace connpersist {
namespace {

constexpr char kLwm2mSrc[] = "ostrel_conn_persistency_obs";
constexpr char kPrefix[] = "ConnPersistence: OBS - ";
constexpr uint32_t kTokenMax = 127, kTokenReadMax = 128, kHashMax = 64;
constexpr uint32_t kInstanceValueMax = 2560;  // its text would not fit in a line
constexpr uint32_t kInstanceReadMax = 5120;

constexpr ConnPersistenceSection kSections[] = {{0, 4, 8, "NOTIFY_DEETS"}, {1, 5, 2, "NOTIFY_RESINST_DEETS"}};

using Element = ConnPersistenceObsElement;
using Instance = ConnPersistenceResInstance;

void free_instance(Instance *in) {
  Lwm2mList_Remove(&in->link);
  clear(in->value);
  ymra_os_free(in);
}

int32_t ostrel_conn_persistency_obs_info_reset(void *record) {
  auto &info = *static_cast<ConnPersistenceObsInfo *>(record);
  clear(info.token);
  clear(info.lastHashed);
  if (info.instances.next)
    while (info.instances.next != &info.instances) free_instance(element_of<Instance>(info.instances.next));
  return 0;
}

void ostrel_conn_persistency_obs_item_reset(Element *e) { free_element(e, ostrel_conn_persistency_obs_info_reset); }
int32_t ostrel_conn_persistency_obs_list_reset(Lwm2mList *list) {
  return free_elements<Element>(list, ostrel_conn_persistency_obs_info_reset);
}

bool same_resource(const LwM2MUri &a, const LwM2MUri &b) {
  return a.object == b.object && a.instance == b.instance && a.resource == b.resource;
}

// The element of the server and resource; with create a new empty one.
Element *ostrel_conn_persistency_obs_get_item(Lwm2mList *list, uint16_t ssid, const LwM2MUri &uri, bool create) {
  for (Lwm2mList *p = list->next; p != list; p = p->next) {
    Element *e = element_of<Element>(p);
    if (e->info.shortServerId == ssid && same_resource(e->info.uri, uri)) return e;
  }
  if (!create) return nullptr;
  auto *e = static_cast<Element *>(ymra_os_calloc(sizeof(Element)));
  if (!e) return nullptr;
  e->info.shortServerId = ssid;
  e->info.uri = uri;
  e->info.uri.resourceInstance = LWM2M_URI_UNSET;
  Lwm2mList_Init(&e->info.instances);
  Lwm2mList_AddTail(&e->link, list);
  return e;
}

Instance *get_instance(Element &e, uint16_t id, bool create) {
  for (Lwm2mList *p = e.info.instances.next; p != &e.info.instances; p = p->next)
    if (element_of<Instance>(p)->resourceInstance == id) return element_of<Instance>(p);
  if (!create) return nullptr;
  auto *in = static_cast<Instance *>(ymra_os_calloc(sizeof(Instance)));
  if (!in) return nullptr;
  in->resourceInstance = id;
  Lwm2mList_AddTail(&in->link, &e.info.instances);
  return in;
}

int32_t ostrel_conn_persistency_obs_update_res_instance(Lwm2mList *list, uint16_t ssid, const LwM2MUri &uri,
                                                        const LwM2MGenericData &value, uint32_t mode) {
  int32_t rc = 0;
  if (mode == CONN_PERSISTENCE_REMOVE) {
    Element *e = ostrel_conn_persistency_obs_get_item(list, ssid, uri, false);
    Instance *in = e ? get_instance(*e, uri.resourceInstance, false) : nullptr;
    if (in) free_instance(in);
  } else {
    Element *e = ostrel_conn_persistency_obs_get_item(list, ssid, uri, true);
    Instance *in = e ? get_instance(*e, uri.resourceInstance, true) : nullptr;
    rc = in ? set_bytes(in->value, value.data, value.size) : LWM2M_NO_MEMORY;
  }
  if (rc != 0) LWM2M_ERROR("%s Update resInstance failed. RES %d", kPrefix, int(rc));
  return rc;
}

int32_t ostrel_conn_persistency_obs_update_resource(Lwm2mList *list, const ConnPersistenceObsInfo &r, uint32_t mode) {
  if (!server_id_ok(r.shortServerId)) return LWM2M_BAD_ARGS;
  int32_t rc = 0;
  if (ostrel_lwm2m_uri_is_persistable(&r.uri) != 1) {
    // All observations of a server go at once; nothing is set this way.
    if (mode != CONN_PERSISTENCE_REMOVE) return LWM2M_BAD_ARGS;
    for (Lwm2mList *p = list->next; p != list;) {
      Element *e = element_of<Element>(p);
      p = p->next;
      if (e->info.shortServerId == r.shortServerId) ostrel_conn_persistency_obs_item_reset(e);
    }
    return 0;
  }
  if (mode == CONN_PERSISTENCE_REMOVE) {
    if (Element *e = ostrel_conn_persistency_obs_get_item(list, r.shortServerId, r.uri, false))
      ostrel_conn_persistency_obs_item_reset(e);
    return 0;
  }
  Element *e = ostrel_conn_persistency_obs_get_item(list, r.shortServerId, r.uri, true);
  if (!e) return LWM2M_NO_MEMORY;
  ConnPersistenceObsInfo &i = e->info;
  i.notifyTime = r.notifyTime;
  i.sequence = r.sequence;
  i.messageId = r.messageId;
  i.contentFormat = r.contentFormat;
  if (r.token.size >= 1 && r.token.size <= kTokenMax) rc = set_bytes(i.token, r.token.data, r.token.size);
  else LWM2M_INFO("%s Token info not properly updated", kPrefix);
  if (rc == 0) rc = set_bytes(i.lastHashed, r.lastHashed.data, r.lastHashed.size);
  if (rc == 0 && r.instances.next) {
    for (Lwm2mList *p = r.instances.next; p != &r.instances; p = p->next) {
      const Instance *in = element_of<Instance>(p);
      LwM2MUri u = r.uri;
      u.resourceInstance = in->resourceInstance;
      if (ostrel_conn_persistency_obs_update_res_instance(list, r.shortServerId, u, in->value, CONN_PERSISTENCE_SET) !=
          0)
        LWM2M_INFO("%s update instance %u failed", kPrefix, unsigned(in->resourceInstance));
    }
  }
  if (rc != 0) LWM2M_ERROR("%s Resource not properly updated. RES %d", kPrefix, int(rc));
  return rc;
}

int32_t ostrel_conn_persistency_obs_update_info(uint32_t, Lwm2mList *list, const void *record, uint32_t mode) {
  const int32_t rc =
      ostrel_conn_persistency_obs_update_resource(list, *static_cast<const ConnPersistenceObsInfo *>(record), mode);
  if (rc != 0) LWM2M_ERROR("%s Update info failed. RES %d", kPrefix, int(rc));
  return rc;
}

int32_t ostrel_conn_persistency_obs_encode(Lwm2mList *list, uint32_t section, LineSink &sink, uint32_t *failed) {
  SectionCount count;
  for (Lwm2mList *p = list->next; p != list; p = p->next) {
    const ConnPersistenceObsInfo &i = element_of<Element>(p)->info;
    if (ostrel_lwm2m_uri_is_persistable(&i.uri) != 1) continue;
    if (section == 0) {
      Line line(4, 8);
      const bool ok = line.key(0, "%hu", i.shortServerId) && line.key(1, "%hu", i.uri.object) &&
                      line.key(2, "%hu", i.uri.instance) && line.key(3, "%hu", i.uri.resource) &&
                      line.value(0, "%u", unsigned(i.token.size)) && line.value_hex(1, i.token.data, i.token.size) &&
                      line.value(2, "%u", unsigned(i.lastHashed.size)) &&
                      line.value_hex(3, i.lastHashed.data, i.lastHashed.size) &&
                      line.value(4, "%llu", (unsigned long long)i.notifyTime) && line.value(5, "%u", i.sequence) &&
                      line.value(6, "%u", i.messageId) && line.value(7, "%u", i.contentFormat);
      if (!ok) LWM2M_ERROR("%s encode nofity details failed. RES %d", kPrefix, int(LWM2M_ERR));
      count.line(ok && sink.put(line.get()) == 0);
      continue;
    }
    for (Lwm2mList *q = i.instances.next; q != &i.instances; q = q->next) {
      const Instance &in = *element_of<Instance>(q);
      Line line(5, 2);
      const bool ok = in.value.size < kInstanceValueMax && line.key(0, "%hu", i.shortServerId) &&
                      line.key(1, "%hu", i.uri.object) && line.key(2, "%hu", i.uri.instance) &&
                      line.key(3, "%hu", i.uri.resource) && line.key(4, "%hu", in.resourceInstance) &&
                      line.value(0, "%u", unsigned(in.value.size)) && line.value_hex(1, in.value.data, in.value.size);
      if (!ok) LWM2M_ERROR("%s encode notify instance details failed. RES %d", kPrefix, int(LWM2M_ERR));
      count.line(ok && sink.put(line.get()) == 0);
    }
  }
  return count.result(kPrefix, failed);
}

bool keys_of(const ConnPersistenceLine &line, uint16_t &ssid, LwM2MUri &uri, bool withInstance) {
  uri.resourceInstance = LWM2M_URI_UNSET;
  return scan(line.keys[0], "%hu", &ssid) && scan(line.keys[1], "%hu", &uri.object) &&
         scan(line.keys[2], "%hu", &uri.instance) && scan(line.keys[3], "%hu", &uri.resource) &&
         (!withInstance || scan(line.keys[4], "%hu", &uri.resourceInstance));
}

int32_t ostrel_conn_persistency_obs_decode_notify(Lwm2mList *list, const ConnPersistenceLine &line) {
  if (!counts_match(kPrefix, line, 4, 8)) return LWM2M_ERR;
  ConnPersistenceObsInfo tmp{};
  Lwm2mList_Init(&tmp.instances);
  unsigned tokenCount = 0, hashCount = 0;
  unsigned long long t = 0;
  int32_t rc = 0;
  if (!keys_of(line, tmp.shortServerId, tmp.uri, false) || !scan(line.values[0], "%u", &tokenCount) ||
      !scan(line.values[2], "%u", &hashCount) || !scan(line.values[4], "%llu", &t) ||
      !scan(line.values[5], "%u", &tmp.sequence) || !scan(line.values[6], "%u", &tmp.messageId) ||
      !scan(line.values[7], "%u", &tmp.contentFormat)) {
    LWM2M_ERROR("%s invalid value detected", kPrefix);
    rc = LWM2M_ERR;
  } else {
    tmp.notifyTime = t;
    if (tokenCount > kTokenReadMax || !hex(line.values[1], tokenCount, tmp.token)) {
      LWM2M_INFO("%s Token hex conversion failed", kPrefix);
      clear(tmp.token);
    }
    if (hashCount > kHashMax || !hex(line.values[3], hashCount, tmp.lastHashed)) {
      LWM2M_INFO("%s LastHashedValue hex conversion failed", kPrefix);
      clear(tmp.lastHashed);
    }
    rc = ostrel_conn_persistency_obs_update_resource(list, tmp, CONN_PERSISTENCE_SET);
  }
  if (ostrel_conn_persistency_obs_info_reset(&tmp) != 0) LWM2M_INFO("%s Reset of TMP data failed", kPrefix);
  if (rc != 0) LWM2M_ERROR("%s decode notify details failed. RES %d", kPrefix, int(rc));
  return rc;
}

int32_t ostrel_conn_persistency_obs_decode_res_instance(Lwm2mList *list, const ConnPersistenceLine &line) {
  if (!counts_match(kPrefix, line, 5, 2)) return LWM2M_ERR;
  uint16_t ssid = 0;
  LwM2MUri uri{};
  unsigned count = 0;
  int32_t rc = 0;
  LwM2MGenericData value{};
  if (!keys_of(line, ssid, uri, true) || !scan(line.values[0], "%u", &count)) {
    LWM2M_ERROR("%s invalid value detected", kPrefix);
    rc = LWM2M_ERR;
  } else if (!server_id_ok(ssid) || ostrel_lwm2m_uri_is_persistable(&uri) != 1) {
    rc = LWM2M_BAD_ARGS;
  } else {
    if (count > kInstanceReadMax || !hex(line.values[1], count, value)) {
      LWM2M_INFO("%s hashvalue hex conversion failed", kPrefix);
      clear(value);
    }
    rc = ostrel_conn_persistency_obs_update_res_instance(list, ssid, uri, value, CONN_PERSISTENCE_SET);
    if (rc != 0) LWM2M_INFO("%s hashvalue set failed", kPrefix);
  }
  clear(value);
  if (rc != 0) LWM2M_ERROR("%s decode notify resource inst failed. RES %d", kPrefix, int(rc));
  return rc;
}

int32_t ostrel_conn_persistency_obs_decode(uint32_t, uint32_t section, Lwm2mList *list,
                                           const ConnPersistenceLine &line) {
  const int32_t rc = section == 0   ? ostrel_conn_persistency_obs_decode_notify(list, line)
                     : section == 1 ? ostrel_conn_persistency_obs_decode_res_instance(list, line)
                                    : LWM2M_BAD_ARGS;
  if (rc != 0) LWM2M_ERROR("%s decode failed. RES %d", kPrefix, int(rc));
  return rc;
}

int32_t ostrel_conn_persistency_obs_get_cfg_name(char *out, uint32_t size) {
  const int32_t rc = copy_cfg_name("obs_cfg", out, size);
  if (rc != 0) LWM2M_ERROR("%s: failed to retrieve config filename. RES %d", kPrefix, int(rc));
  return rc;
}

int32_t ostrel_conn_persistency_obs_get_sections(const ConnPersistenceSection **sections, uint32_t *count) {
  const int32_t rc = table_of(kSections, sections, count);
  return rc;
}

}  // namespace

const FeatureOps kObsOps = {kPrefix,
                            ostrel_conn_persistency_obs_get_cfg_name,
                            ostrel_conn_persistency_obs_get_sections,
                            ostrel_conn_persistency_obs_decode,
                            ostrel_conn_persistency_obs_encode,
                            ostrel_conn_persistency_obs_list_reset,
                            ostrel_conn_persistency_obs_info_reset,
                            ostrel_conn_persistency_obs_update_info};

}  // namespace connpersist
