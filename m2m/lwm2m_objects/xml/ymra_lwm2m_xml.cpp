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
// Must be a power of two: push recognises a full array by its count alone, and that works because
// every capacity is a power of two from here up.
constexpr uint32_t kFirstChildren = 4;
constexpr uint32_t kArenaBlockBytes = 16 * 1024;

struct Entity {
  const char *text;
  char value;
};
// Matching is by exact bytes, so an upper-case spelling is not decoded. Each text is longer than
// its value, which is why decoded text fits the room of its source.
constexpr Entity kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};

// The blocks a document's tree lives in, bump-allocated and released
// together; a request larger than a block gets a block of its own.
struct ArenaBlock {
  ArenaBlock *next;
  uint32_t room, used;
  // the bytes follow
  char *bytes() { return reinterpret_cast<char *>(this + 1); }
};
// The bytes start right behind the header, so a header size that is not a multiple of 8 would
// break the alignment arena_take gives its results.
static_assert(sizeof(ArenaBlock) % 8 == 0);

// Answers n uninitialised bytes, or null without memory. There is no way to give a single piece
// back; it lives until arena_free.
void *arena_take(YMRA_LWM2M_XML_DOC_T *doc, uint32_t n) {
  auto *head = static_cast<ArenaBlock *>(doc->arena);
  // Rounds the used count up to a multiple of 8, since a text of odd length may be followed by a
  // node with pointers in it. With 13 bytes used the next piece starts at (13 + 7) & ~7 = 16.
  const uint32_t at = head ? (head->used + 7u) & ~7u : 0;
  if (!head || at + n > head->room) {
    // A request for 20000 bytes gets a block of exactly that room, which is full at once, so the
    // request after it opens another block.
    const uint32_t room = n > kArenaBlockBytes ? n : kArenaBlockBytes;
    auto *blk = static_cast<ArenaBlock *>(ymra_os_malloc(uint32_t(sizeof(ArenaBlock)) + room));
    if (!blk) return nullptr;
    *blk = ArenaBlock{head, room, n};
    // The new block becomes the head and the old one stays reachable through next. Room left in
    // the old block is not used again, because a request looks at the head alone.
    doc->arena = blk;
    return blk->bytes();
  }
  head->used = at + n;
  return head->bytes() + at;
}

void arena_free(YMRA_LWM2M_XML_DOC_T *doc) {
  for (auto *blk = static_cast<ArenaBlock *>(doc->arena); blk;) {
    // The link is read before the block that holds it is released.
    ArenaBlock *next = blk->next;
    ymra_os_free(blk);
    blk = next;
  }
  doc->arena = nullptr;
}

char *arena_copy(YMRA_LWM2M_XML_DOC_T *doc, const char *s, size_t n) {
  return xml_copy_into(arena_take(doc, uint32_t(n + 1)), s, uint32_t(n));
}

// The state of one load. It lives on the stack of parse_into and the callbacks reach it through
// the parse data's user pointer, so it is valid just during that parse.
struct Builder {
  YMRA_LWM2M_XML_DOC_T *doc;
  YMRA_LWM2M_XML_NODE_T *current;
  int32_t error;
  int32_t errorLine;
  bool textAsNodes;
};

Builder &builder_of(YMRA_LWM2M_XML_PARSE_DATA_T *pd) { return *static_cast<Builder *>(pd->user); }

bool marked(const YMRA_LWM2M_XML_NODE_T *n) { return n && n->mark == XML_INIT_MARK; }

// Room for one more pointer in an array of count (capacity: 4, then the
// next power of two, so no capacity field is needed).
bool push(YMRA_LWM2M_XML_DOC_T *doc, YMRA_LWM2M_XML_NODE_T ***array, int32_t *count, YMRA_LWM2M_XML_NODE_T *n) {
  const uint32_t c = uint32_t(*count);
  // A full array is recognised from the count: at 0, 4, 8, 16 and so on. Five children sit in room
  // for 8, and 5 & 4 is not 0, so nothing grows.
  const bool full = c == 0 || (c >= kFirstChildren && (c & (c - 1)) == 0);
  if (full) {
    const uint32_t room = c == 0 ? kFirstChildren : c * 2;
    // The old array is not released, as the arena cannot do that; it stays unused until the
    // document is freed. Pointers to the array taken before a push may therefore be stale after
    // it.
    auto *grown = static_cast<YMRA_LWM2M_XML_NODE_T **>(arena_take(doc, room * uint32_t(sizeof(void *))));
    if (!grown) return false;
    if (c) std::memcpy(grown, *array, c * sizeof(void *));
    *array = grown;
  }
  (*array)[(*count)++] = n;
  return true;
}

YMRA_LWM2M_XML_NODE_T *new_node(YMRA_LWM2M_XML_DOC_T *doc, uint8_t type) {
  auto *n = static_cast<YMRA_LWM2M_XML_NODE_T *>(arena_take(doc, sizeof(YMRA_LWM2M_XML_NODE_T)));
  if (!n) return nullptr;
  *n = YMRA_LWM2M_XML_NODE_T{};
  // The record is zeroed first because arena bytes are not, so father, children and the texts
  // start as null.
  n->tagType = type;
  n->active = 1;
  n->mark = XML_INIT_MARK;
  return n;
}

// Links a new node under the current one (or at top level) and makes it current.
bool attach(Builder &b, YMRA_LWM2M_XML_NODE_T *n) {
  if (!b.current) {
    if (!push(b.doc, &b.doc->nodes, &b.doc->nodeCount, n)) return false;
    // Declarations, comments and doctypes do not count as root. For a declaration followed by an
    // element the index becomes 1.
    if (b.doc->rootIndex < 0 && (n->tagType == XML_TAG_OPENING || n->tagType == XML_TAG_SELF_CLOSING))
      b.doc->rootIndex = b.doc->nodeCount - 1;
  } else {
    if (!push(b.doc, &b.current->children, &b.current->childCount, n)) return false;
    n->father = b.current;
  }
  // This holds for self-closing elements and comments too: they stay current until on_end_node
  // steps back to the father, so a missing end event would hang later nodes under them.
  b.current = n;
  return true;
}

// A text joined to another in the pool (the caller's) or the arena (doc).
bool append_text(char **to, const char *s, size_t n, YMRA_LWM2M_XML_DOC_T *doc = nullptr) {
  // The joined text is complete before the old one is let go, so on failure the old text is still
  // valid and still belongs to whoever held it. In the arena the old copy stays until the document
  // is freed.
  const size_t have = *to ? std::strlen(*to) : 0;
  auto *joined = static_cast<char *>(doc ? arena_take(doc, uint32_t(have + n + 1)) : ymra_os_malloc(uint32_t(have + n + 1)));
  if (!joined) return false;
  if (have) std::memcpy(joined, *to, have);
  std::memcpy(joined + have, s, n);
  joined[have + n] = 0;
  if (!doc) ymra_os_free(*to);
  *to = joined;
  return true;
}

// Records the code with the parser's present line and answers 0, the value that stops the parse,
// so a callback can return it directly.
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

int32_t on_start_node(const YMRA_LWM2M_XML_NODE_T *parsed, YMRA_LWM2M_XML_PARSE_DATA_T *pd) {
  Builder &b = builder_of(pd);
  YMRA_LWM2M_XML_DOC_T *doc = b.doc;
  // Any node before it is enough to refuse an instruction, a comment included, and so is an open
  // element, which is itself in the top-level list or below a node that is.
  if (parsed->tagType == XML_TAG_INSTRUCTION && doc->nodeCount > 0) {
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
    const size_t n = std::strlen(parsed->text);
    // The section is added with its markers, because xml_get_text later needs them to tell which
    // part must not be decoded.
    if (!b.textAsNodes)
      return append_text(&b.current->text, parsed->text, n, doc) ? 1 : fail(b, XML_ERR_MEMORY, pd);
    // sizeof counts the NUL of the literal, hence the - 1: the lengths are 9 and 3.
    constexpr size_t kOpen = sizeof "<![CDATA[" - 1, kClose = sizeof "]]>" - 1;
    // The length test comes first, since both the address of the end marker and the body length
    // below are subtractions that would wrap for a shorter text.
    if (n < kOpen + kClose || std::memcmp(parsed->text + n - kClose, "]]>", kClose) != 0) {
      LWM2M_ERROR("Could not match CDATA delimiters");
      return fail(b, XML_ERR_SYNTAX, pd);
    }
    YMRA_LWM2M_XML_NODE_T *node = new_node(doc, XML_TAG_CDATA);
    // The node keeps the body alone. "<![CDATA[x]]>" is 13 bytes long, so 13 - 9 - 3 = 1 byte is
    // copied from offset 9.
    if (node) node->text = arena_copy(doc, parsed->text + kOpen, n - kOpen - kClose);
    return node && node->text && attach(b, node) ? 1 : fail(b, XML_ERR_MEMORY, pd);
  }
  // Everything is copied into the arena, since the parser's node is valid just during this call. A
  // failure part way needs no cleanup here: the pieces already belong to the document.
  YMRA_LWM2M_XML_NODE_T *node = new_node(doc, parsed->tagType);
  if (!node) return fail(b, XML_ERR_MEMORY, pd);
  if (parsed->tag && !(node->tag = arena_copy(doc, parsed->tag, std::strlen(parsed->tag))))
    return fail(b, XML_ERR_MEMORY, pd);
  if (parsed->text && !(node->text = arena_copy(doc, parsed->text, std::strlen(parsed->text))))
    return fail(b, XML_ERR_MEMORY, pd);
  if (parsed->attributeCount > 0) {
    node->attributes = static_cast<YMRA_LWM2M_XML_ATTR_T *>(
        arena_take(doc, uint32_t(sizeof(YMRA_LWM2M_XML_ATTR_T)) * uint32_t(parsed->attributeCount)));
    if (!node->attributes) return fail(b, XML_ERR_MEMORY, pd);
    for (int32_t i = 0; i < parsed->attributeCount; i++) {
      const YMRA_LWM2M_XML_ATTR_T &a = parsed->attributes[i];
      char *name = arena_copy(doc, a.name, std::strlen(a.name));
      char *value = name ? arena_copy(doc, a.value, std::strlen(a.value)) : nullptr;
      if (!value) return fail(b, XML_ERR_MEMORY, pd);
      // The count grows with each finished pair, so it never covers an entry of the array that is
      // still uninitialised.
      node->attributes[node->attributeCount++] = YMRA_LWM2M_XML_ATTR_T{name, value, 1};
    }
  }
  // Linked last, so a node enters the tree with its texts and attributes in place.
  return attach(b, node) ? 1 : fail(b, XML_ERR_MEMORY, pd);
}

int32_t on_end_node(const YMRA_LWM2M_XML_NODE_T *parsed, YMRA_LWM2M_XML_PARSE_DATA_T *pd) {
  Builder &b = builder_of(pd);
  // Without text nodes a CDATA section went into its element's text and
  // was never opened as a node: nothing to close.
  if (parsed->tagType == XML_TAG_CDATA && !b.textAsNodes) return 1;
  YMRA_LWM2M_XML_NODE_T *c = b.current;
  // These two close without a comparison of names: a CDATA node has no tag, and a comment's tag is
  // its whole text.
  if (c && (c->tagType == XML_TAG_CDATA || c->tagType == XML_TAG_COMMENT)) {
    b.current = c->father;
    return 1;
  }
  if (!parsed->tag) return fail(b, XML_ERR_MEMORY, pd);
  // With no open element, as for "</a>" at the start of the input, the test fails on the null node
  // and the closing tag is reported as unexpected.
  if (c && c->tag && std::strcmp(c->tag, parsed->tag) == 0) {
    b.current = c->father;
    return 1;
  }
  return fail(b, XML_ERR_UNEXPECTED_NODE_END, pd);
}

int32_t on_text(const char *text, YMRA_LWM2M_XML_PARSE_DATA_T *pd) {
  Builder &b = builder_of(pd);
  const uint32_t n = uint32_t(std::strlen(text));
  // Blanks between top-level nodes are dropped without a node; anything else outside an element
  // stops the load.
  if (!b.current) return xml_all_space(text, n) ? 1 : fail(b, XML_ERR_TEXT_OUTSIDE_NODE, pd);
  // Stored undecoded on purpose: decoding "&lt;![CDATA[" here would produce something xml_get_text
  // takes for a real marker.
  if (!b.textAsNodes) return append_text(&b.current->text, text, n, b.doc) ? 1 : fail(b, XML_ERR_MEMORY, pd);
  YMRA_LWM2M_XML_NODE_T *node = new_node(b.doc, XML_TAG_TEXT);
  char *decoded = node ? static_cast<char *>(arena_take(b.doc, n + 1)) : nullptr;
  // Uses push and not attach, because a text has no end event and must not become the current
  // node. The room of n + 1 is enough since decoding never lengthens.
  if (!decoded || !push(b.doc, &b.current->children, &b.current->childCount, node)) return fail(b, XML_ERR_MEMORY, pd);
  xml_decode_into(decoded, text, n);
  node->text = decoded;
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
  // The tree is dropped only after the message is out. The file name printed there lies in the
  // document record, which this call does not clear.
  xml_doc_free(b.doc);
  return 1;
}

int32_t on_fetch_error(YMRA_LWM2M_XML_PARSE_DATA_T *pd) { return builder_of(pd).error; }

// Filled by position, so the order must follow the members of the callback struct.
constexpr YMRA_LWM2M_XML_SAX_T kBuilderCallbacks = {on_start_document, on_start_node, on_end_node, on_text,
                                                    on_end_document,   on_error,      on_fetch_error, nullptr};

bool doc_ok(const YMRA_LWM2M_XML_DOC_T *doc) { return doc && doc->mark == XML_INIT_MARK; }

int32_t parse_into(const char *data, uint32_t length, YMRA_LWM2M_XML_DOC_T *doc, int32_t textAsNodes) {
  Builder b{doc, nullptr, 0, 0, textAsNodes != 0};
  // An empty name becomes null, and that is what selects the "line N:" form of the messages.
  YMRA_LWM2M_XML_PARSE_DATA_T pd{doc->fileName[0] ? doc->fileName : nullptr, 1, &b};
  const int32_t code = xml_sax_parse(data, length, &kBuilderCallbacks, &pd);
  // After on_end_document has released the tree this second call finds no blocks and changes
  // nothing; it also covers a failure that did not pass through there.
  if (code != 0) xml_doc_free(doc);
  return code;
}

// The one child with that tag: 1 found; 2 absent but optional (a default
// given); 0 refused (logged); -1 bad arguments.
int32_t find_child(const YMRA_LWM2M_XML_NODE_T *node, const char *tag, const char *defaultText,
                   YMRA_LWM2M_XML_NODE_T **child) {
  if (!marked(node) || !tag) return -1;
  int32_t count = 0;
  if (xml_count_children(node, tag, &count) != 1) {
    LWM2M_ERROR("Couldn't process node \"%s\"", tag);
    return 0;
  }
  // The default serves as the switch between required and optional: null means required, and any
  // text, even an empty one, means optional.
  if (count == 0 && !defaultText) {
    LWM2M_ERROR("Couldn't find node \"%s\"", tag);
    return 0;
  }
  if (count == 0) return 2;
  if (count > 1 && defaultText) LWM2M_ERROR("There must be at most one node \"%s\"", tag);
  if (count > 1 && !defaultText) LWM2M_ERROR("There must be exactly one node \"%s\"", tag);
  // A duplicate is logged above but not refused, so with two matches the first in input order is
  // used.
  return xml_get_child(node, tag, 0, child) == 1 ? 1 : 0;
}

int32_t child_text(const YMRA_LWM2M_XML_NODE_T *node, const char *tag, char **text, const char *defaultText) {
  // An output that already holds a pointer is refused, as overwriting it would lose a text the
  // caller still has to release.
  if (!text || *text) return -1;
  YMRA_LWM2M_XML_NODE_T *child = nullptr;
  const int32_t found = find_child(node, tag, defaultText, &child);
  // The default is copied rather than handed out, so the caller can release the answer the same
  // way in both cases.
  if (found == 2) {
    *text = xml_copy(defaultText, uint32_t(std::strlen(defaultText)));
    return *text ? 1 : 0;
  }
  if (found != 1) return found;
  if (xml_get_text(child, text) == 1) return 1;
  *text = xml_copy("", 0);
  return *text ? 1 : 0;
}

}  // namespace

uint32_t xml_decode_into(char *out, const char *s, uint32_t n) {
  uint32_t o = 0;
  for (uint32_t i = 0; i < n;) {
    if (s[i] == '&') {
      bool decoded = false;
      for (const Entity &e : kEntities) {
        const uint32_t k = uint32_t(std::strlen(e.text));
        // The length is compared before the bytes, because s need not end in a NUL at n. The scan
        // then moves past the entity, so the output is not decoded again: "&amp;lt;" becomes
        // "&lt;" and not "<".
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
  return o;
}

char *xml_decode_entities(const char *s, uint32_t n) {
  char *out = static_cast<char *>(ymra_os_malloc(n + 1));
  if (out) xml_decode_into(out, s, n);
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

// The mark and the file name stay, so the same record can take another load. Every node and text
// pointer taken from the tree is invalid afterwards.
int32_t xml_doc_free(YMRA_LWM2M_XML_DOC_T *doc) {
  if (!doc_ok(doc)) return 0;
  arena_free(doc);
  doc->nodes = nullptr;
  doc->nodeCount = 0;
  doc->rootIndex = -1;
  return 1;
}

int32_t xml_load_buffer(const char *data, uint32_t length, YMRA_LWM2M_XML_DOC_T *doc, int32_t textAsNodes) {
  if (!data || !doc_ok(doc)) return XML_ERR_MEMORY;
  // Releases an earlier tree before the new load, so loading twice into one document does not lose
  // blocks, but pointers into the first tree end here.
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
  // Names over 255 bytes are cut in the record; the open below still uses the full name.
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
      // One read may deliver fewer bytes than asked for, so each pass continues behind what has
      // already arrived.
      const int32_t got = ymra_fs_read(fd, buffer + have, uint32_t(st.st_size) - have);
      if (got <= 0) break;
      have += uint32_t(got);
    }
    ymra_fs_close(fd);
    code = parse_into(buffer, have, doc, textAsNodes);
    // The buffer can go although the tree stays, since the builder copied every text into the
    // arena.
    ymra_os_free(buffer);
    // Cleared after the parse and not before, because the parse data points at this name while
    // messages are written.
    if (code != 0) doc->fileName[0] = 0;
    return code;
  }
  // Reached from the three refusals above, where the buffer is null, so just the file is left to
  // close.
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
  // The output must be null on entry, so a caller has to reset it between two calls.
  if (!marked(node) || !tag || !child || *child) return -1;
  for (int32_t i = 0, seen = 0; i < node->childCount; i++) {
    YMRA_LWM2M_XML_NODE_T *c = node->children[i];
    if (!c->tag || std::strcmp(c->tag, tag) != 0) continue;
    // The index counts matching children, not all of them; a negative one is never reached and
    // gives 0.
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
  // These texts are already in final form. Decoding them again would turn a "&lt;" that a CDATA
  // section holds literally into "<".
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
      // Comments and child elements are skipped, so "one<b>x</b>two" gives "onetwo" without the
      // inner x.
      if ((c->tagType != XML_TAG_TEXT && c->tagType != XML_TAG_CDATA) || !c->text) continue;
      any = true;
      if (!append_text(&joined, c->text, std::strlen(c->text))) {
        ymra_os_free(joined);
        return 0;
      }
    }
    // The flag keeps an element with no pieces, which answers 0, apart from one whose pieces are
    // all empty, which gives an empty text.
    if (!any) return 0;
    *text = joined;
    return 1;
  }
  // Raw character data: CDATA markers dropped, entities decoded outside them.
  const char *s = node->text;
  const size_t n = std::strlen(s);
  char *out = nullptr;
  // Each pass handles one plain stretch and the section behind it. For "&lt;b&gt;<![CDATA[&lt;]]>"
  // the marker is at 9 and the body at 18 with 4 bytes; the plain part gives "<b>", the body is
  // added as it is, and i becomes 18 + 4 + 3 = 25, the length, which ends the loop.
  for (size_t i = 0; i < n;) {
    const char *open = std::strstr(s + i, "<![CDATA[");
    const size_t plainEnd = open ? size_t(open - s) : n;
    char *plain = xml_decode_entities(s + i, uint32_t(plainEnd - i));
    // An empty stretch, as when the text starts with a section, is still appended and leaves an
    // empty text to build on.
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
  return child_text(node, tag, text, nullptr);
}

int32_t xml_get_optional_text(const YMRA_LWM2M_XML_NODE_T *node, const char *tag, char **text,
                              const char *defaultText) {
  // A null default becomes an empty text, because child_text would read null as "required".
  return child_text(node, tag, text, defaultText ? defaultText : "");
}

int32_t xml_get_required_text_ref(const YMRA_LWM2M_XML_NODE_T *node, const char *tag, const char **text) {
  if (!text || *text) return -1;
  YMRA_LWM2M_XML_NODE_T *child = nullptr;
  const int32_t found = find_child(node, tag, nullptr, &child);
  if (found != 1) return found;
  if (child->tagType == XML_TAG_TEXT || child->tagType == XML_TAG_CDATA) {
    *text = child->text ? child->text : "";
    return 1;
  }
  if (child->text && child->text[0]) return 2;  // raw text: decoded only in a copy
  const YMRA_LWM2M_XML_NODE_T *only = nullptr;
  for (int32_t i = 0; i < child->childCount; i++) {
    const YMRA_LWM2M_XML_NODE_T *c = child->children[i];
    if ((c->tagType != XML_TAG_TEXT && c->tagType != XML_TAG_CDATA) || !c->text) continue;
    // One piece can be lent as it stands, whereas two would need a joined copy that nobody here
    // could own.
    if (only) return 2;  // several pieces: joined only in a copy
    only = c;
  }
  *text = only ? only->text : "";
  return 1;
}

}  // extern "C"
