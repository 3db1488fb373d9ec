// The LWM2M agent's XML reader on object descriptions as a host or a
// server hands them over, on the booted image. Octet 0 picks the road of
// the rest of the input:
//  bit 0 clear: the document is read from memory (bit 1: text as nodes of
//    its own) and its tree walked: every node's tag, text and attributes
//    read to their ends, the text queries the object descriptions use
//    asked of each "Object" and "Item", then the document released;
//  bit 0 set: the document is a file that the object reader loads into an
//    object record (schema checks, resources), which is then released.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "efs.h"
#include "fuzz_kernel.h"
#include "fuzz_task.h"
#include "lwm2m_client.h"
#include "ymra_lwm2m_xml.h"
#include "ymra_lwm2m_xml_object.h"
#include "ymra_os.h"

namespace {

constexpr char kFile[] = "/fuzz_obj.xml";
int g_context;

void walk(const YMRA_LWM2M_XML_NODE_T *n, int depth) {
  if (!n || depth > 64) return;
  if (n->tag) fuzz_touch(n->tag, std::strlen(n->tag));
  if (n->text) fuzz_touch(n->text, std::strlen(n->text));
  for (int32_t i = 0; i < n->attributeCount; i++) {
    const YMRA_LWM2M_XML_ATTR_T &a = n->attributes[i];
    if (a.name) fuzz_touch(a.name, std::strlen(a.name));
    if (a.value) fuzz_touch(a.value, std::strlen(a.value));
  }
  char *text = nullptr;
  if (xml_get_text(n, &text) == 1 && text) ymra_os_free(text);
  // The queries the object reader makes, where it makes them (each miss is
  // logged).
  const bool described = n->tag && (!std::strcmp(n->tag, "Object") || !std::strcmp(n->tag, "Item"));
  for (const char *tag : {"Name", "ObjectID", "Item"}) {
    if (!described) break;
    int32_t count = 0;
    xml_count_children(n, tag, &count);
    text = nullptr;
    if (xml_get_required_text(n, tag, &text) == 1 && text) ymra_os_free(text);
    const char *ref = nullptr;
    if (xml_get_required_text_ref(n, tag, &ref) == 1 && ref) fuzz_touch(ref, std::strlen(ref));
  }
  YMRA_LWM2M_XML_ATTR_T *id = nullptr;
  if (xml_get_attribute(n, "ID", &id) == 1 && id && id->value) fuzz_touch(id->value, std::strlen(id->value));
  for (int32_t i = 0; i < n->childCount; i++) {
    if (!n->children || n->children[i]->father != n) std::abort();
    walk(n->children[i], depth + 1);
  }
}

bool put_file(const uint8_t *p, size_t n) {
  const int fd = efs_open(kFile, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0666);
  if (fd < 0) return false;
  for (size_t at = 0; at < n;) {
    const int32_t w = efs_write(fd, p + at, uint32_t(n - at));
    if (w <= 0) break;
    at += size_t(w);
  }
  efs_close(fd);
  return true;
}

// Runs on the fuzz task.
void one_input(const uint8_t *data, size_t size) {
  const uint8_t road = data[0];
  if (road & 1) {
    if (!put_file(data + 1, size - 1)) std::abort();
    YMRA_LWM2M_XML_OBJECT_T o{};
    if (ymra_lwm2m_xml_object_load(&g_context, &o, kFile, XML_CALLER_VERSION(1, 0)) == 1) {
      for (int32_t i = 0; i < o.resourceCount; i++)
        if (!ymra_lwm2m_xml_object_resource(&o, i)) std::abort();
      ymra_lwm2m_xml_object_free(&o);
    }
    return;
  }
  // A copy of the exact size: a read one past it is a report.
  char *copy = static_cast<char *>(std::malloc(size - 1 ? size - 1 : 1));
  std::memcpy(copy, data + 1, size - 1);
  YMRA_LWM2M_XML_DOC_T doc;
  xml_doc_init(&doc);
  if (xml_load_buffer(copy, uint32_t(size - 1), &doc, (road & 2) ? 1 : 0) == 0)
    for (int32_t i = 0; i < doc.nodeCount; i++) walk(doc.nodes[i], 0);
  xml_doc_free(&doc);
  std::free(copy);
}

}  // namespace

// The LWM2M start has set up the agent's files.
void fuzz_setup() { fuzz_task_start(lwm2m_start_finished); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  fuzz_task_run([&] { one_input(data, size); });
  return 0;
}
