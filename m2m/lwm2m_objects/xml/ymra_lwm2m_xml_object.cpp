// Object descriptions from XML (ymra_lwm2m_xml_object.h): one file loaded
// with the XML reader (text held in child nodes), checked against the
// schema and turned into an object record with its resource list.
//
// The document lives only during one load. The resource list is made for
// each load, without a lock (only the loading task sees it), and destroys
// its items with their texts; any failure releases everything the load
// made, so a partly valid file leaves nothing behind.
#include <cstdio>
#include <cstring>

#include "ostrel_lwm2m_utils.h"
#include "ymra_list.h"
#include "ymra_lwm2m_xml.h"
#include "ymra_lwm2m_xml_object.h"
#include "ymra_os.h"

namespace {

constexpr char kLwm2mSrc[] = "ymra_lwm2m_xml_object";
constexpr size_t kPathMax = 256;
constexpr uint32_t kMaxObjectId = 65535;
// A resource id of 65535 means "none" to the client: an ID past 65534
// would wrap into another resource's id, so it is refused.
constexpr uint32_t kMaxResourceId = 65534;
constexpr uint8_t kParserMajor = 1, kParserMinor = 1;

struct Word {
  const char *text;
  uint8_t value;
};
constexpr Word kTypes[] = {{"String", XML_RES_TYPE_STRING},   {"Integer", XML_RES_TYPE_INTEGER},
                           {"Float", XML_RES_TYPE_FLOAT},     {"Boolean", XML_RES_TYPE_BOOLEAN},
                           {"Opaque", XML_RES_TYPE_OPAQUE},   {"Time", XML_RES_TYPE_TIME},
                           {"Objlnk", XML_RES_TYPE_OBJLNK},   {"Unsigned Integer", XML_RES_TYPE_UNSIGNED},
                           {"Corelnk", XML_RES_TYPE_CORELNK}, {"", XML_RES_TYPE_NONE}};
constexpr Word kOperations[] = {{"R", XML_RES_OP_R},   {"W", XML_RES_OP_W},  {"RW", XML_RES_OP_RW},
                                {"E", XML_RES_OP_E},   {"", XML_RES_OP_NONE}};
constexpr Word kInstances[] = {{"Single", 1}, {"Multiple", 0}};
constexpr Word kMandatory[] = {{"Mandatory", 1}, {"Optional", 0}};

template <size_t N>
bool lookup(const Word (&table)[N], const char *text, uint8_t *out) {
  for (const Word &w : table)
    if (std::strcmp(w.text, text) == 0) {
      *out = w.value;
      return true;
    }
  return false;
}

// A non-empty run of decimal digits with nothing after it, at most max.
bool decimal(const char *s, uint32_t max, uint32_t *out) {
  if (!s || !*s) return false;
  uint64_t v = 0;
  for (; *s; s++) {
    if (*s < '0' || *s > '9') return false;
    v = v * 10 + uint64_t(*s - '0');
    if (v > max) return false;
  }
  *out = uint32_t(v);
  return true;
}

// "%d%c%d"; an empty text is the empty default.
bool version(const char *s, uint8_t *major, uint8_t *minor) {
  int ma = 0, mi = 0;
  char sep = 0;
  if (std::sscanf(s, "%d%c%d", &ma, &sep, &mi) != 3) return false;
  *major = uint8_t(ma);
  *minor = uint8_t(mi);
  return true;
}

void free_text(char *&t) {
  ymra_os_free(t);
  t = nullptr;
}

// The resource list's release: the record's texts and the record.
void ostrel_lwm2m_xml_entry_free(void *item) {
  auto *r = static_cast<YMRA_LWM2M_XML_RESOURCE_T *>(item);
  ymra_lwm2m_xml_resource_free(r);
  ymra_os_free(r);
}

// The resource list's order: ascending resource id; a null entry ranks first.
int ostrel_lwm2m_xml_id_compare(void *key, void *item) {
  const auto *a = static_cast<const YMRA_LWM2M_XML_RESOURCE_T *>(key);
  const auto *b = static_cast<const YMRA_LWM2M_XML_RESOURCE_T *>(item);
  if (!a || !b) return -1;
  return a->resourceId < b->resourceId ? -1 : a->resourceId > b->resourceId ? 1 : 0;
}

YMRA_LIST_CALLBACKS g_resourceCallbacks = {ostrel_lwm2m_xml_id_compare, ostrel_lwm2m_xml_entry_free};

// A required child's text held for the scope: the tree's own when it holds
// it whole, else a copy.
struct Text {
  const char *p = nullptr;
  char *owned = nullptr;
  ~Text() { ymra_os_free(owned); }
  char *take() {
    char *t = owned;
    if (!t && p) t = xml_copy_text(p);
    owned = nullptr;
    p = nullptr;
    return t;
  }
  static char *xml_copy_text(const char *s) {
    const size_t n = std::strlen(s);
    auto *c = static_cast<char *>(ymra_os_malloc(uint32_t(n + 1)));
    if (c) std::memcpy(c, s, n + 1);
    return c;
  }
};

bool required(const YMRA_LWM2M_XML_NODE_T *node, const char *tag, Text &t) {
  const int32_t r = xml_get_required_text_ref(node, tag, &t.p);
  if (r == 1) return true;
  if (r != 2 || xml_get_required_text(node, tag, &t.owned) != 1) return false;
  t.p = t.owned;
  return true;
}

// One item into a new record whose four texts share its block; null when
// the item is refused (logged) or memory runs out.
YMRA_LWM2M_XML_RESOURCE_T *read_item(const YMRA_LWM2M_XML_NODE_T *item, uint8_t lwm2mMajor, uint8_t lwm2mMinor) {
  YMRA_LWM2M_XML_RESOURCE_T r{};
  YMRA_LWM2M_XML_ATTR_T *id = nullptr;
  if (xml_get_attribute(item, "ID", &id) != 1 || !id->value) {
    LWM2M_ERROR("Node \"Item\" does not contain the \"ID\" attribute");
    return nullptr;
  }
  uint32_t value = 0;
  if (!decimal(id->value, kMaxResourceId, &value)) {
    LWM2M_ERROR("Value of \"ID\" attribute is not correct");
    return nullptr;
  }
  r.resourceId = uint16_t(value);
  Text name, ops, instances, mandatory, type, range, units, description;
  if (!required(item, "Name", name) || !required(item, "Operations", ops)) return nullptr;
  if (!lookup(kOperations, ops.p, &r.operations)) {
    LWM2M_ERROR("Couldn't recognize node \"Operations\" text");
    return nullptr;
  }
  if (!required(item, "MultipleInstances", instances)) return nullptr;
  if (!lookup(kInstances, instances.p, &r.singleInstance)) {
    LWM2M_ERROR("Node \"MultipleInstances\" for this resource has an invalid value (expected Single or Mutiple)");
    return nullptr;
  }
  if (!required(item, "Mandatory", mandatory)) return nullptr;
  if (!lookup(kMandatory, mandatory.p, &r.mandatory)) {
    LWM2M_ERROR("Node \"Mandatory\" for resource instance has an invalid value (expected Mandatory or Optional)");
    return nullptr;
  }
  if (!required(item, "Type", type)) return nullptr;
  if (!lookup(kTypes, type.p, &r.type)) {
    LWM2M_ERROR("Couldn't recognize node \"Type\" text");
    return nullptr;
  }
  const bool v10 = lwm2mMajor == 1 && lwm2mMinor == 0;
  if (v10 && r.type == XML_RES_TYPE_UNSIGNED) {
    LWM2M_ERROR("Item ID %d: Unsigned Integer is supported from LWM2M ver. 1.1, but this object has Lwm2m version "
                "1.0, or has no version",
                (int)r.resourceId);
    return nullptr;
  }
  if (v10 && r.type == XML_RES_TYPE_CORELNK) {
    LWM2M_ERROR("Item ID %d: Corelnk is supported from LWM2M ver. 1.1, but this object has Lwm2m version 1.0, or has "
                "no version",
                (int)r.resourceId);
    return nullptr;
  }
  if (!required(item, "RangeEnumeration", range) || !required(item, "Units", units) ||
      !required(item, "Description", description))
    return nullptr;
  const Text *texts[] = {&name, &range, &units, &description};
  size_t bytes = sizeof(YMRA_LWM2M_XML_RESOURCE_T);
  for (const Text *t : texts) bytes += std::strlen(t->p) + 1;
  auto *out = static_cast<YMRA_LWM2M_XML_RESOURCE_T *>(ymra_os_malloc(uint32_t(bytes)));
  if (!out) {
    LWM2M_ERROR("Error allocating resource item");
    return nullptr;
  }
  *out = r;
  char *at = reinterpret_cast<char *>(out + 1);
  char **fields[] = {&out->name, &out->rangeEnumeration, &out->units, &out->description};
  for (size_t i = 0; i < 4; i++) {
    const size_t n = std::strlen(texts[i]->p) + 1;
    std::memcpy(at, texts[i]->p, n);
    *fields[i] = at;
    at += n;
  }
  out->packed = 1;
  return out;
}

bool read_items(const YMRA_LWM2M_XML_NODE_T *resources, YMRA_LWM2M_XML_OBJECT_T *o) {
  if (o->resourceCount != 0 || ymra_list_count(o->resources) != 0) {
    LWM2M_ERROR("The object already contains resources");
    return false;
  }
  YMRA_LWM2M_XML_NODE_T **items = nullptr;
  int32_t count = 0;
  if (xml_get_children(resources, "Item", &items, &count) < 0) {
    LWM2M_ERROR("Couldn't process node \"Item\"");
    return false;
  }
  bool ok = count >= 1;
  if (!ok) LWM2M_ERROR("There must be at least one node \"Item\"");
  for (int32_t i = 0; ok && i < count; i++) {
    YMRA_LWM2M_XML_RESOURCE_T *r = read_item(items[i], o->lwm2mMajor, o->lwm2mMinor);
    if (!r) {
      LWM2M_ERROR("Couldn't process occurrence %d of node \"Item\"", (int)i);
      ok = false;
    } else if (i > 255 || ymra_list_insertAt(o->resources, i, r) < 0) {
      LWM2M_ERROR("Error inserting currentResource into list");
      ostrel_lwm2m_xml_entry_free(r);
      ok = false;
    } else {
      o->resourceCount++;
    }
  }
  ymra_os_free(items);
  if (!ok) {
    ymra_list_clear(o->resources);
    o->resourceCount = 0;
  }
  return ok;
}

int32_t convert(const YMRA_LWM2M_XML_DOC_T *doc, YMRA_LWM2M_XML_OBJECT_T *o, uint32_t callerVersion) {
  if (!doc || doc->mark != XML_INIT_MARK || doc->nodeCount < 1 || doc->rootIndex < 0 ||
      doc->rootIndex >= doc->nodeCount)
    return -1;
  const YMRA_LWM2M_XML_NODE_T *root = doc->nodes[doc->rootIndex];
  if (root->tagType != XML_TAG_OPENING) {
    LWM2M_ERROR("Root node does not contain children");
    return 0;
  }
  if (!root->tag || std::strcmp(root->tag, "LWM2M") != 0) LWM2M_ERROR("Root node must be \"LWM2M\"");
  YMRA_LWM2M_XML_NODE_T **objects = nullptr;
  int32_t count = 0;
  xml_get_children(root, "Object", &objects, &count);
  bool ok = false;
  const uint8_t callerMajor = uint8_t(callerVersion & 0xFF), callerMinor = uint8_t((callerVersion >> 8) & 0xFF);
  do {
    if (count < 1) {
      LWM2M_ERROR("Couldn't find %d occurrence(s) of node \"Object\"", 1);
      break;
    }
    if (count > 1) {
      LWM2M_ERROR("More than one object for each xml file is not supported");
      break;
    }
    const YMRA_LWM2M_XML_NODE_T *obj = objects[0];
    YMRA_LWM2M_XML_ATTR_T *type = nullptr;
    if (xml_get_attribute(obj, "ObjectType", &type) != 1) {
      LWM2M_ERROR("Node \"Object\" does not contain the \"ObjectType\" attribute");
      break;
    }
    if (!type->value || std::strcmp(type->value, "MODefinition") != 0) {
      LWM2M_ERROR("Attribute \"ObjectType\" of Node \"Object\"  is not recognized (Expected \"MODefinition\")");
      break;
    }
    Text name, description, id, lwm2m, objVersion, urn, instances, mandatory, description2;
    if (!required(obj, "Name", name) || !required(obj, "Description1", description)) break;
    o->name = name.take();
    o->description = description.take();
    uint32_t objectId = 0;
    if (!required(obj, "ObjectID", id)) break;
    if (!decimal(id.p, kMaxObjectId, &objectId)) {
      LWM2M_ERROR("Value of \"ObjectID\" node is not correct");
      break;
    }
    o->objectId = uint16_t(objectId);
    if (xml_get_optional_text(obj, "LWM2MVersion", &lwm2m.owned, "1.0") != 1) break;
    o->lwm2mMajor = 1;
    o->lwm2mMinor = 0;
    if (lwm2m.owned[0] && !version(lwm2m.owned, &o->lwm2mMajor, &o->lwm2mMinor)) {
      LWM2M_ERROR("Couldn't parse correctly node \"LWM2MVersion\" text");
      o->lwm2mMajor = 1;
      o->lwm2mMinor = 0;
    }
    if (o->lwm2mMajor > callerMajor || (o->lwm2mMajor == callerMajor && o->lwm2mMinor > callerMinor)) {
      LWM2M_ERROR("LwM2M version %d.%d is not supported by the caller", (int)o->lwm2mMajor, (int)o->lwm2mMinor);
      break;
    }
    if (o->lwm2mMajor > kParserMajor || (o->lwm2mMajor == kParserMajor && o->lwm2mMinor > kParserMinor)) {
      LWM2M_ERROR("LwM2M version %d.%d is not supported by the parser", (int)o->lwm2mMajor, (int)o->lwm2mMinor);
      break;
    }
    if (xml_get_optional_text(obj, "ObjectVersion", &objVersion.owned, "0.0") != 1) break;
    if (!version(objVersion.owned, &o->objectMajor, &o->objectMinor)) {
      if (objVersion.owned[0]) LWM2M_ERROR("Couldn't parse correctly node \"ObjectVersion\" text");
      o->objectMajor = 0;
      o->objectMinor = 0;
    }
    if (!required(obj, "ObjectURN", urn)) break;
    o->urn = urn.take();
    if (!required(obj, "MultipleInstances", instances)) break;
    if (!lookup(kInstances, instances.p, &o->singleInstance)) {
      LWM2M_ERROR("Node \"MultipleInstances\" for object instance has an invalid value (expected Single or Mutiple)");
      break;
    }
    if (!required(obj, "Mandatory", mandatory)) break;
    if (!lookup(kMandatory, mandatory.p, &o->mandatory)) {
      LWM2M_ERROR("Node \"Mandatory\" for object instance has an invalid value (expected Mandatory or Optional)");
      break;
    }
    int32_t n = 0;
    if (xml_count_children(obj, "Resources", &n) != 1) {
      LWM2M_ERROR("Couldn't process node \"Resources\"");
      break;
    }
    if (n != 1) {
      LWM2M_ERROR("There must be exactly one node \"Resources\" for this object");
      break;
    }
    YMRA_LWM2M_XML_NODE_T *resources = nullptr;
    if (xml_get_child(obj, "Resources", 0, &resources) != 1) {
      LWM2M_ERROR("Couldn't find node \"Resources\"");
      break;
    }
    if (!read_items(resources, o)) break;
    if (!required(obj, "Description2", description2)) break;
    ok = true;
  } while (false);
  ymra_os_free(objects);
  if (!ok && ymra_lwm2m_xml_object_free(o) != 1) LWM2M_ERROR("Error freeing memory of YMRA_LWM2M_XML_OBJECT_T* obj");
  return ok ? 1 : 0;
}

}  // namespace

extern "C" {

int32_t ymra_lwm2m_xml_resource_free(YMRA_LWM2M_XML_RESOURCE_T *r) {
  if (!r) return -1;
  if (r->packed) {
    r->name = r->rangeEnumeration = r->units = r->description = nullptr;
    return 1;
  }
  free_text(r->name);
  free_text(r->rangeEnumeration);
  free_text(r->units);
  free_text(r->description);
  return 1;
}

int32_t ymra_lwm2m_xml_resources_free(YMRA_LWM2M_XML_OBJECT_T *o) {
  if (!o) return -1;
  if (o->resources) ymra_list_free(o->resources);
  o->resources = nullptr;
  o->resourceCount = 0;
  return 1;
}

int32_t ymra_lwm2m_xml_object_free(YMRA_LWM2M_XML_OBJECT_T *o) {
  if (!o) return -1;
  free_text(o->name);
  free_text(o->description);
  free_text(o->urn);
  return ymra_lwm2m_xml_resources_free(o) == 1 ? 1 : 0;
}

YMRA_LWM2M_XML_RESOURCE_T *ymra_lwm2m_xml_object_resource(const YMRA_LWM2M_XML_OBJECT_T *o, int32_t index) {
  if (!o || !o->resources || index < 0) return nullptr;
  return static_cast<YMRA_LWM2M_XML_RESOURCE_T *>(ymra_list_getAt(o->resources, index));
}

int32_t ymra_lwm2m_xml_object_load(void *context, YMRA_LWM2M_XML_OBJECT_T *o, const char *path,
                                   uint32_t callerVersion) {
  if (!context || !o) return -1;
  static const YMRA_LWM2M_XML_OBJECT_T kZero = {};
  if (std::memcmp(o, &kZero, sizeof kZero) != 0) return -1;
  const size_t n = path ? strnlen(path, kPathMax + 1) : 0;
  if (n == 0 || n > kPathMax || !std::strchr(path, '/')) return 0;
  YMRA_LWM2M_XML_DOC_T doc;
  xml_doc_init(&doc);
  o->resources = ymra_createList(YMRA_LIST_FLAG_DESTROY | YMRA_LIST_FLAG_NO_LOCK, &g_resourceCallbacks);
  if (!o->resources) return 0;
  if (xml_load_file(path, &doc, 1) != 0) {
    LWM2M_ERROR("Error while loading %s", path);
    ymra_lwm2m_xml_object_free(o);
    return 0;
  }
  const int32_t rc = convert(&doc, o, callerVersion);
  xml_doc_free(&doc);
  if (rc != 1) {
    ymra_lwm2m_xml_object_free(o);
    return 0;
  }
  return 1;
}

}  // extern "C"
