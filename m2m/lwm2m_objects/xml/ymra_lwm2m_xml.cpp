// The document half of the XML reader (ymra_lwm2m_xml.h): the builder
// that turns the parser's events into a tree, the file load, and the
// queries over the tree.
//
// Invariants of a document: nodes[0..nodeCount) are top-level nodes in
// input order and rootIndex is the first element among them (-1 while
// none); every node's children have it as father; the builder's current
// node is the innermost one still open (null at top level). A load that
// fails frees everything it built, so the document is empty again.
#include <cstdio>
#include <cstring>

#include "efs.h"
#include "ostrel_lwm2m_utils.h"
#include "xml_internal.h"
#include "ymra_fs.h"
#include "ymra_lwm2m_xml.h"
#include "ymra_os.h"

namespace {

constexpr char kLwm2mSrc[] = "ymra_lwm2m_xml";
constexpr uint32_t kFirstChildren = 4;

struct Entity {
  const char *text;
  char value;
};
constexpr Entity kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};

struct Builder {
  YMRA_LWM2M_XML_DOC_T *doc;
  YMRA_LWM2M_XML_NODE_T *current;
  int32_t error;
  int32_t errorLine;
  bool textAsNodes;
};

Builder &builder_of(YMRA_LWM2M_XML_PARSE_DATA_T *pd) { return *static_cast<Builder *>(pd->user); }

bool marked(const YMRA_LWM2M_XML_NODE_T *n) { return n && n->mark == XML_INIT_MARK; }

void free_node(YMRA_LWM2M_XML_NODE_T *n) {
  if (!n) return;
  for (int32_t i = 0; i < n->childCount; i++) free_node(n->children[i]);
  ymra_os_free(n->children);
  for (int32_t i = 0; i < n->attributeCount; i++) {
    ymra_os_free(n->attributes[i].name);
    ymra_os_free(n->attributes[i].value);
  }
  ymra_os_free(n->attributes);
  ymra_os_free(n->tag);
  ymra_os_free(n->text);
  n->mark = 0;
  ymra_os_free(n);
}

// Room for one more pointer in an array of count (capacity: 4, then the
// next power of two, so no capacity field is needed).
bool push(YMRA_LWM2M_XML_NODE_T ***array, int32_t *count, YMRA_LWM2M_XML_NODE_T *n) {
  const uint32_t c = uint32_t(*count);
  const bool full = c == 0 || (c >= kFirstChildren && (c & (c - 1)) == 0);
  if (full) {
    const uint32_t room = c == 0 ? kFirstChildren : c * 2;
    auto *grown = static_cast<YMRA_LWM2M_XML_NODE_T **>(ymra_os_malloc(room * uint32_t(sizeof(void *))));
    if (!grown) return false;
    if (c) std::memcpy(grown, *array, c * sizeof(void *));
    ymra_os_free(*array);
    *array = grown;
  }
  (*array)[(*count)++] = n;
  return true;
}

YMRA_LWM2M_XML_NODE_T *new_node(uint8_t type) {
  auto *n = static_cast<YMRA_LWM2M_XML_NODE_T *>(ymra_os_calloc(sizeof(YMRA_LWM2M_XML_NODE_T)));
  if (!n) return nullptr;
  n->tagType = type;
  n->active = 1;
  n->mark = XML_INIT_MARK;
  return n;
}

// Links a new node under the current one (or at top level) and makes it current.
bool attach(Builder &b, YMRA_LWM2M_XML_NODE_T *n) {
  if (!b.current) {
    if (!push(&b.doc->nodes, &b.doc->nodeCount, n)) return false;
    if (b.doc->rootIndex < 0 && (n->tagType == XML_TAG_OPENING || n->tagType == XML_TAG_SELF_CLOSING))
      b.doc->rootIndex = b.doc->nodeCount - 1;
  } else {
    if (!push(&b.current->children, &b.current->childCount, n)) return false;
    n->father = b.current;
  }
  b.current = n;
  return true;
}

bool append_text(char **to, const char *s, size_t n) {
  const size_t have = *to ? std::strlen(*to) : 0;
  auto *joined = static_cast<char *>(ymra_os_malloc(uint32_t(have + n + 1)));
  if (!joined) return false;
  if (have) std::memcpy(joined, *to, have);
  std::memcpy(joined + have, s, n);
  joined[have + n] = 0;
  ymra_os_free(*to);
  *to = joined;
  return true;
}

int32_t fail(Builder &b, int32_t code, YMRA_LWM2M_XML_PARSE_DATA_T *pd) {
  b.error = code;
  b.errorLine = pd->line;
  return 0;
}

int32_t on_start_document(YMRA_LWM2M_XML_PARSE_DATA_T *pd) {
  Builder &b = builder_of(pd);
  b.current = nullptr;
  b.error = 0;
  b.errorLine = 0;
  return 1;
}

int32_t on_start_node(YMRA_LWM2M_XML_NODE_T *parsed, YMRA_LWM2M_XML_PARSE_DATA_T *pd) {
  Builder &b = builder_of(pd);
  if (parsed->tagType == XML_TAG_INSTRUCTION && b.doc->nodeCount > 0) {
    if (pd->fileName)
      LWM2M_ERROR("%s:%d: TAG_INSTR (e.g. xml declaration) is only allowed at the beginning of the document",
                  pd->fileName, (int)pd->line);
    else
      LWM2M_ERROR("%d: TAG_INSTR (e.g. xml declaration) is only allowed at the beginning of the document",
                  (int)pd->line);
    return fail(b, XML_ERR_SYNTAX, pd);
  }
  if (parsed->tagType == XML_TAG_CDATA) {
    if (!b.current) {
      LWM2M_ERROR("CData can not stay outside the root node");
      return fail(b, b.textAsNodes ? XML_ERR_TEXT_OUTSIDE_NODE : XML_ERR_SYNTAX, pd);
    }
    if (!parsed->text) return fail(b, XML_ERR_SYNTAX, pd);
    if (!b.textAsNodes)
      return append_text(&b.current->text, parsed->text, std::strlen(parsed->text)) ? 1
                                                                                    : fail(b, XML_ERR_MEMORY, pd);
    const size_t n = std::strlen(parsed->text);
    constexpr size_t kOpen = sizeof "<![CDATA[" - 1, kClose = sizeof "]]>" - 1;
    if (n < kOpen + kClose || std::memcmp(parsed->text + n - kClose, "]]>", kClose) != 0) {
      LWM2M_ERROR("Could not match CDATA delimiters");
      return fail(b, XML_ERR_SYNTAX, pd);
    }
    YMRA_LWM2M_XML_NODE_T *node = new_node(XML_TAG_CDATA);
    if (node) node->text = xml_copy(parsed->text + kOpen, uint32_t(n - kOpen - kClose));
    if (!node || !node->text || !attach(b, node)) {
      free_node(node);
      return fail(b, XML_ERR_MEMORY, pd);
    }
    return 1;
  }
  YMRA_LWM2M_XML_NODE_T *node = new_node(parsed->tagType);
  if (node && parsed->tag) node->tag = xml_copy(parsed->tag, uint32_t(std::strlen(parsed->tag)));
  if (!node || (parsed->tag && !node->tag)) {
    free_node(node);
    return fail(b, XML_ERR_MEMORY, pd);
  }
  // The text and the attributes move over; the tag stays for the end event.
  node->text = parsed->text;
  node->attributes = parsed->attributes;
  node->attributeCount = parsed->attributeCount;
  parsed->text = nullptr;
  parsed->attributes = nullptr;
  parsed->attributeCount = 0;
  if (!attach(b, node)) {
    free_node(node);
    return fail(b, XML_ERR_MEMORY, pd);
  }
  return 1;
}

int32_t on_end_node(const YMRA_LWM2M_XML_NODE_T *parsed, YMRA_LWM2M_XML_PARSE_DATA_T *pd) {
  Builder &b = builder_of(pd);
  // Without text nodes a CDATA section went into its element's text and
  // was never opened as a node: nothing to close.
  if (parsed->tagType == XML_TAG_CDATA && !b.textAsNodes) return 1;
  YMRA_LWM2M_XML_NODE_T *c = b.current;
  if (c && (c->tagType == XML_TAG_CDATA || c->tagType == XML_TAG_COMMENT)) {
    b.current = c->father;
    return 1;
  }
  if (!parsed->tag) return fail(b, XML_ERR_MEMORY, pd);
  if (c && c->tag && std::strcmp(c->tag, parsed->tag) == 0) {
    b.current = c->father;
    return 1;
  }
  return fail(b, XML_ERR_UNEXPECTED_NODE_END, pd);
}

int32_t on_text(const char *text, YMRA_LWM2M_XML_PARSE_DATA_T *pd) {
  Builder &b = builder_of(pd);
  const uint32_t n = uint32_t(std::strlen(text));
  if (!b.current) return xml_all_space(text, n) ? 1 : fail(b, XML_ERR_TEXT_OUTSIDE_NODE, pd);
  if (!b.textAsNodes) return append_text(&b.current->text, text, n) ? 1 : fail(b, XML_ERR_MEMORY, pd);
  YMRA_LWM2M_XML_NODE_T *node = new_node(XML_TAG_TEXT);
  if (node) node->text = xml_decode_entities(text, n);
  if (!node || !node->text || !push(&b.current->children, &b.current->childCount, node)) {
    free_node(node);
    return fail(b, XML_ERR_MEMORY, pd);
  }
  node->father = b.current;
  return 1;
}

int32_t on_error(int32_t code, int32_t line, YMRA_LWM2M_XML_PARSE_DATA_T *pd) {
  Builder &b = builder_of(pd);
  b.error = code;
  b.errorLine = line;
  return code == 0 ? 1 : 0;
}

int32_t on_end_document(YMRA_LWM2M_XML_PARSE_DATA_T *pd) {
  Builder &b = builder_of(pd);
  if (b.error == 0) return 1;
  if (pd->fileName)
    LWM2M_ERROR("%s:%d: An error was found (%s(%d)), loading aborted...", pd->fileName, (int)b.errorLine,
                xml_error_name(b.error), (int)b.error);
  else
    LWM2M_ERROR("line %d: An error was found (%s(%d)), loading aborted...", (int)b.errorLine,
                xml_error_name(b.error), (int)b.error);
  xml_doc_free(b.doc);
  return 1;
}

int32_t on_fetch_error(YMRA_LWM2M_XML_PARSE_DATA_T *pd) { return builder_of(pd).error; }

constexpr YMRA_LWM2M_XML_SAX_T kBuilderCallbacks = {on_start_document, on_start_node, on_end_node, on_text,
                                                    on_end_document,   on_error,      on_fetch_error, nullptr};

bool doc_ok(const YMRA_LWM2M_XML_DOC_T *doc) { return doc && doc->mark == XML_INIT_MARK; }

int32_t parse_into(const char *data, uint32_t length, YMRA_LWM2M_XML_DOC_T *doc, int32_t textAsNodes) {
  Builder b{doc, nullptr, 0, 0, textAsNodes != 0};
  YMRA_LWM2M_XML_PARSE_DATA_T pd{doc->fileName[0] ? doc->fileName : nullptr, 1, &b};
  const int32_t code = xml_sax_parse(data, length, &kBuilderCallbacks, &pd);
  if (code != 0) xml_doc_free(doc);
  return code;
}

}  // namespace

char *xml_decode_entities(const char *s, uint32_t n) {
  char *out = static_cast<char *>(ymra_os_malloc(n + 1));
  if (!out) return nullptr;
  uint32_t o = 0;
  for (uint32_t i = 0; i < n;) {
    if (s[i] == '&') {
      bool decoded = false;
      for (const Entity &e : kEntities) {
        const uint32_t k = uint32_t(std::strlen(e.text));
        if (n - i >= k && std::memcmp(s + i, e.text, k) == 0) {
          out[o++] = e.value;
          i += k;
          decoded = true;
          break;
        }
      }
      if (decoded) continue;
    }
    out[o++] = s[i++];
  }
  out[o] = 0;
  return out;
}

extern "C" {

const char *xml_error_name(int32_t code) {
  switch (code) {
    case XML_ERR_NONE: return "NONE";
    case XML_ERR_MEMORY: return "MEMORY";
    case XML_ERR_UNEXPECTED_TAG_END: return "UNEXPECTED_TAG_END";
    case XML_ERR_SYNTAX: return "SYNTAX";
    case XML_ERR_UNEXPECTED_END_OF_FILE: return "UNEXPECTED_END_OF_FILE";
    case XML_ERR_TEXT_OUTSIDE_NODE: return "TEXT_OUTSIDE_NODE";
    case XML_ERR_UNEXPECTED_NODE_END: return "UNEXPECTED_NODE_END";
    default: return "UNKNOWN";
  }
}

int32_t xml_doc_init(YMRA_LWM2M_XML_DOC_T *doc) {
  if (!doc) return 0;
  *doc = YMRA_LWM2M_XML_DOC_T{};
  doc->rootIndex = -1;
  doc->mark = XML_INIT_MARK;
  return 1;
}

int32_t xml_doc_free(YMRA_LWM2M_XML_DOC_T *doc) {
  if (!doc_ok(doc)) return 0;
  for (int32_t i = 0; i < doc->nodeCount; i++) free_node(doc->nodes[i]);
  ymra_os_free(doc->nodes);
  doc->nodes = nullptr;
  doc->nodeCount = 0;
  doc->rootIndex = -1;
  return 1;
}

int32_t xml_load_buffer(const char *data, uint32_t length, YMRA_LWM2M_XML_DOC_T *doc, int32_t textAsNodes) {
  if (!data || !doc_ok(doc)) return XML_ERR_MEMORY;
  xml_doc_free(doc);
  doc->fileName[0] = 0;
  if (length > XML_MAX_INPUT_BYTES) {
    LWM2M_ERROR("XML input of %u bytes is over the %u-byte limit", (unsigned)length, (unsigned)XML_MAX_INPUT_BYTES);
    return XML_ERR_MEMORY;
  }
  return parse_into(data, length, doc, textAsNodes);
}

int32_t xml_load_file(const char *fileName, YMRA_LWM2M_XML_DOC_T *doc, int32_t textAsNodes) {
  if (!fileName || !fileName[0] || !doc_ok(doc)) return XML_ERR_MEMORY;
  xml_doc_free(doc);
  std::snprintf(doc->fileName, sizeof doc->fileName, "%s", fileName);
  const int fd = ymra_fs_open(fileName, YMRA_FS_O_RDONLY, 0);
  if (fd < 0) {
    doc->fileName[0] = 0;
    return XML_ERR_MEMORY;
  }
  struct efs_stat st{};
  int32_t code = XML_ERR_MEMORY;
  char *buffer = nullptr;
  if (efs_stat_pos(fd, &st) != 0) {
    LWM2M_ERROR("Could not get the size of %s", fileName);
  } else if (st.st_size > XML_MAX_INPUT_BYTES) {
    LWM2M_ERROR("%s: %u bytes, over the %u-byte limit of an object description", fileName, (unsigned)st.st_size,
                (unsigned)XML_MAX_INPUT_BYTES);
  } else if (!(buffer = static_cast<char *>(ymra_os_malloc(uint32_t(st.st_size) + 1)))) {
    LWM2M_ERROR("Could not allocate %d bytes to parse %s", (int)st.st_size, fileName);
  } else {
    uint32_t have = 0;
    while (have < uint32_t(st.st_size)) {
      const int32_t got = ymra_fs_read(fd, buffer + have, uint32_t(st.st_size) - have);
      if (got <= 0) break;
      have += uint32_t(got);
    }
    ymra_fs_close(fd);
    code = parse_into(buffer, have, doc, textAsNodes);
    ymra_os_free(buffer);
    if (code != 0) doc->fileName[0] = 0;
    return code;
  }
  ymra_fs_close(fd);
  doc->fileName[0] = 0;
  return code;
}

int32_t xml_count_children(const YMRA_LWM2M_XML_NODE_T *node, const char *tag, int32_t *count) {
  if (!marked(node) || !tag || !count) return -1;
  int32_t n = 0;
  for (int32_t i = 0; i < node->childCount; i++)
    if (node->children[i]->tag && std::strcmp(node->children[i]->tag, tag) == 0) n++;
  *count = n;
  return 1;
}

int32_t xml_get_child(const YMRA_LWM2M_XML_NODE_T *node, const char *tag, int32_t index,
                      YMRA_LWM2M_XML_NODE_T **child) {
  if (!marked(node) || !tag || !child || *child) return -1;
  for (int32_t i = 0, seen = 0; i < node->childCount; i++) {
    YMRA_LWM2M_XML_NODE_T *c = node->children[i];
    if (!c->tag || std::strcmp(c->tag, tag) != 0) continue;
    if (seen++ == index) {
      *child = c;
      return 1;
    }
  }
  return 0;
}

int32_t xml_get_children(const YMRA_LWM2M_XML_NODE_T *node, const char *tag, YMRA_LWM2M_XML_NODE_T ***children,
                         int32_t *count) {
  if (!marked(node) || !tag || !children || *children || !count) return -1;
  int32_t n = 0;
  xml_count_children(node, tag, &n);
  *count = 0;
  if (n == 0) return 0;
  auto *array = static_cast<YMRA_LWM2M_XML_NODE_T **>(ymra_os_malloc(uint32_t(n) * uint32_t(sizeof(void *))));
  if (!array) return 0;
  for (int32_t i = 0, k = 0; i < node->childCount; i++)
    if (node->children[i]->tag && std::strcmp(node->children[i]->tag, tag) == 0) array[k++] = node->children[i];
  *children = array;
  *count = n;
  return 1;
}

int32_t xml_get_attribute(const YMRA_LWM2M_XML_NODE_T *node, const char *name, YMRA_LWM2M_XML_ATTR_T **attribute) {
  if (!marked(node) || !name || !attribute || *attribute) return -1;
  for (int32_t i = 0; i < node->attributeCount; i++)
    if (node->attributes[i].name && std::strcmp(node->attributes[i].name, name) == 0) {
      *attribute = &node->attributes[i];
      return 1;
    }
  return 0;
}

int32_t xml_get_text(const YMRA_LWM2M_XML_NODE_T *node, char **text) {
  if (!marked(node) || !text || *text) return -1;
  if (node->tagType == XML_TAG_TEXT || node->tagType == XML_TAG_CDATA) {
    if (!node->text) return 0;
    *text = xml_copy(node->text, uint32_t(std::strlen(node->text)));
    return *text ? 1 : 0;
  }
  if (!node->text || !node->text[0]) {
    bool any = false;
    char *joined = nullptr;
    for (int32_t i = 0; i < node->childCount; i++) {
      const YMRA_LWM2M_XML_NODE_T *c = node->children[i];
      if ((c->tagType != XML_TAG_TEXT && c->tagType != XML_TAG_CDATA) || !c->text) continue;
      any = true;
      if (!append_text(&joined, c->text, std::strlen(c->text))) {
        ymra_os_free(joined);
        return 0;
      }
    }
    if (!any) return 0;
    *text = joined;
    return 1;
  }
  // Raw character data: CDATA markers dropped, entities decoded outside them.
  const char *s = node->text;
  const size_t n = std::strlen(s);
  char *out = nullptr;
  for (size_t i = 0; i < n;) {
    const char *open = std::strstr(s + i, "<![CDATA[");
    const size_t plainEnd = open ? size_t(open - s) : n;
    char *plain = xml_decode_entities(s + i, uint32_t(plainEnd - i));
    const bool ok = plain && append_text(&out, plain, std::strlen(plain));
    ymra_os_free(plain);
    if (!ok) {
      ymra_os_free(out);
      return 0;
    }
    if (!open) break;
    const char *body = open + sizeof "<![CDATA[" - 1;
    const char *close = std::strstr(body, "]]>");
    const size_t bodyLen = close ? size_t(close - body) : std::strlen(body);
    if (!append_text(&out, body, bodyLen)) {
      ymra_os_free(out);
      return 0;
    }
    i = size_t(body - s) + bodyLen + (close ? 3 : 0);
  }
  if (!out) out = xml_copy("", 0);
  *text = out;
  return out ? 1 : 0;
}

int32_t xml_get_required_text(const YMRA_LWM2M_XML_NODE_T *node, const char *tag, char **text) {
  if (!marked(node) || !tag || !text || *text) return -1;
  int32_t count = 0;
  if (xml_count_children(node, tag, &count) != 1) {
    LWM2M_ERROR("Couldn't process node \"%s\"", tag);
    return 0;
  }
  if (count == 0) {
    LWM2M_ERROR("Couldn't find node \"%s\"", tag);
    return 0;
  }
  if (count != 1) LWM2M_ERROR("There must be exactly one node \"%s\"", tag);
  YMRA_LWM2M_XML_NODE_T *child = nullptr;
  if (xml_get_child(node, tag, 0, &child) != 1) return 0;
  if (xml_get_text(child, text) == 1) return 1;
  *text = xml_copy("", 0);
  return *text ? 1 : 0;
}

int32_t xml_get_optional_text(const YMRA_LWM2M_XML_NODE_T *node, const char *tag, char **text,
                              const char *defaultText) {
  if (!marked(node) || !tag || !text || *text) return -1;
  int32_t count = 0;
  if (xml_count_children(node, tag, &count) != 1) {
    LWM2M_ERROR("Couldn't process node \"%s\"", tag);
    return 0;
  }
  if (count == 0) {
    const char *d = defaultText ? defaultText : "";
    *text = xml_copy(d, uint32_t(std::strlen(d)));
    return *text ? 1 : 0;
  }
  if (count > 1) LWM2M_ERROR("There must be at most one node \"%s\"", tag);
  YMRA_LWM2M_XML_NODE_T *child = nullptr;
  if (xml_get_child(node, tag, 0, &child) != 1) return 0;
  if (xml_get_text(child, text) == 1) return 1;
  *text = xml_copy("", 0);
  return *text ? 1 : 0;
}

}  // extern "C"
