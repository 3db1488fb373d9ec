// The event-driven half of the XML reader (ymra_lwm2m_xml.h): the input
// cut into chunks that end with the next ">", each chunk's leading text
// handed to the text callback and its tag parsed into a node record for
// the start and end callbacks.
//
// The whole input is in memory, so a chunk is a view of it and is never
// copied; a special tag (comment, CDATA, declaration) that holds a ">" of
// its own is parsed again over a chunk extended to the next ">" until its
// end marker closes it. The line number counts the newlines of every chunk
// read. The node record of a tag and its texts live in one scratch block
// that the parser reuses from tag to tag: it grows (before a tag is cut,
// to what that tag can need) but is never moved while a tag is in it.
#include <cstring>

#include "ostrel_lwm2m_utils.h"
#include "xml_internal.h"
#include "ymra_lwm2m_xml.h"
#include "ymra_os.h"

namespace {

constexpr char kLwm2mSrc[] = "ymra_lwm2m_xml";

struct Special {
  uint8_t type;
  const char *start;
  const char *end;
};
constexpr Special kSpecialTags[] = {
    {XML_TAG_INSTRUCTION, "<?", "?>"},
    {XML_TAG_COMMENT, "<!--", "-->"},
    {XML_TAG_CDATA, "<![CDATA[", "]]>"},
};
constexpr char kDoctype[] = "<!DOCTYPE";

bool starts_with(const char *s, uint32_t n, const char *p) {
  const size_t k = std::strlen(p);
  return n >= k && std::memcmp(s, p, k) == 0;
}
bool ends_with(const char *s, uint32_t n, const char *p) {
  const size_t k = std::strlen(p);
  return n >= k && std::memcmp(s + n - k, p, k) == 0;
}

enum class TagResult { Done, Partial, Syntax, Memory };

// The parser's scratch: room for one tag's node record contents.
class Scratch {
 public:
  ~Scratch() { ymra_os_free(buf_); }
  // Room for at least n bytes, emptied; false without memory.
  bool reserve(uint32_t n) {
    used_ = 0;
    if (n <= room_) return true;
    auto *b = static_cast<char *>(ymra_os_malloc(n));
    if (!b) return false;
    ymra_os_free(buf_);
    buf_ = b;
    room_ = n;
    return true;
  }
  void *take(uint32_t n) {
    const uint32_t at = (used_ + 7u) & ~7u;
    if (at + n > room_) return nullptr;
    used_ = at + n;
    return buf_ + at;
  }
  char *copy(const char *s, uint32_t n) { return xml_copy_into(take(n + 1), s, n); }
  char *decode(const char *s, uint32_t n) {
    auto *c = static_cast<char *>(take(n + 1));
    if (c) xml_decode_into(c, s, n);
    return c;
  }

 private:
  char *buf_ = nullptr;
  uint32_t room_ = 0, used_ = 0;
};

// What a tag of len bytes can need: its texts twice over (a name and a
// value are each no longer than the tag), one attribute record per "=",
// and the alignment of each piece.
uint32_t tag_room(const char *s, uint32_t len) {
  uint32_t eq = 0;
  for (uint32_t i = 0; i < len; i++) eq += s[i] == '=';
  return 2 * len + 64 + (eq + 1) * uint32_t(sizeof(YMRA_LWM2M_XML_ATTR_T) + 32);
}

// One tag, from "<" to ">" (len bytes), into the node record.
TagResult parse_tag(const char *s, uint32_t len, YMRA_LWM2M_XML_NODE_T &n, Scratch &sc) {
  n = YMRA_LWM2M_XML_NODE_T{};
  if (len < 2 || s[0] != '<') return TagResult::Syntax;
  if (!sc.reserve(tag_room(s, len))) return TagResult::Memory;
  // A special tag still waiting for its end marker is partial even where
  // the input ends: that is the input's end, not a syntax fault.
  for (const Special &sp : kSpecialTags) {
    if (!starts_with(s, len, sp.start)) continue;
    if (len < std::strlen(sp.start) + std::strlen(sp.end) || !ends_with(s, len, sp.end)) return TagResult::Partial;
    char *whole = sc.copy(s, len);
    if (!whole) return TagResult::Memory;
    n.tagType = sp.type;
    (sp.type == XML_TAG_CDATA ? n.text : n.tag) = whole;
    return TagResult::Done;
  }
  if (s[len - 1] != '>') return TagResult::Syntax;
  if (starts_with(s, len, kDoctype)) {
    const uint32_t k = sizeof kDoctype - 1;
    const bool subset = std::memchr(s + k, '[', len - k) != nullptr;
    if (subset && !ends_with(s, len, "]>")) return TagResult::Partial;
    const uint32_t cut = subset ? 2 : 1;
    if (len < k + cut) return TagResult::Syntax;
    n.tag = sc.copy(s + k, len - k - cut);
    if (!n.tag) return TagResult::Memory;
    n.tagType = XML_TAG_DOCTYPE;
    return TagResult::Done;
  }
  const bool closing = s[1] == '/';
  uint32_t i = closing ? 2 : 1;
  const uint32_t nameStart = i;
  while (i < len && !xml_is_space(s[i]) && s[i] != '>' && s[i] != '/') i++;
  if (i == nameStart) return TagResult::Syntax;
  n.tag = sc.copy(s + nameStart, i - nameStart);
  if (!n.tag) return TagResult::Memory;
  if (closing) {
    n.tagType = XML_TAG_CLOSING;
    return TagResult::Done;
  }
  uint32_t eq = 0;
  for (uint32_t k = i; k < len; k++) eq += s[k] == '=';
  n.attributes = eq ? static_cast<YMRA_LWM2M_XML_ATTR_T *>(sc.take(eq * uint32_t(sizeof(YMRA_LWM2M_XML_ATTR_T))))
                    : nullptr;
  if (eq && !n.attributes) return TagResult::Memory;
  for (;;) {
    while (i < len && xml_is_space(s[i])) i++;
    if (i >= len) break;
    if (s[i] == '>') {
      n.tagType = s[i - 1] == '/' ? XML_TAG_SELF_CLOSING : XML_TAG_OPENING;
      return TagResult::Done;
    }
    if (s[i] == '/' && i + 1 < len && s[i + 1] == '>') {
      n.tagType = XML_TAG_SELF_CLOSING;
      return TagResult::Done;
    }
    if (!std::memchr(s + i, '=', len - i)) return TagResult::Syntax;
    const uint32_t an = i;
    while (i < len && s[i] != '=' && !xml_is_space(s[i])) i++;
    const uint32_t anEnd = i;
    while (i < len && xml_is_space(s[i])) i++;
    if (anEnd == an || i >= len || s[i] != '=') return TagResult::Syntax;
    i++;
    while (i < len && xml_is_space(s[i])) i++;
    if (i >= len) break;
    uint32_t vs = i, ve = i;
    if (s[i] == '"' || s[i] == '\'') {
      const void *q = std::memchr(s + i + 1, s[i], len - i - 1);
      if (!q) return TagResult::Syntax;
      vs = i + 1;
      ve = uint32_t(static_cast<const char *>(q) - s);
      i = ve + 1;
    } else {
      while (ve < len && !xml_is_space(s[ve]) && s[ve] != '/' && s[ve] != '>') ve++;
      i = ve;
    }
    char *name = sc.copy(s + an, anEnd - an);
    char *value = name ? sc.decode(s + vs, ve - vs) : nullptr;
    if (!name || !value || uint32_t(n.attributeCount) >= eq) return TagResult::Memory;
    n.attributes[n.attributeCount++] = YMRA_LWM2M_XML_ATTR_T{name, value, 1};
  }
  LWM2M_ERROR("WE SHOULD NOT BE HERE! - [%.*s]", int(len), s);
  return TagResult::Syntax;
}

// The input as chunks: [pos, next) ends after the next ">" or at the end.
struct Input {
  const char *data;
  uint32_t length;
  YMRA_LWM2M_XML_PARSE_DATA_T *pd;

  uint32_t chunk_end(uint32_t from) const {
    const void *gt = from < length ? std::memchr(data + from, '>', length - from) : nullptr;
    const uint32_t end = gt ? uint32_t(static_cast<const char *>(gt) - data) + 1 : length;
    for (const char *p = data + from; (p = static_cast<const char *>(std::memchr(p, '\n', size_t(data + end - p))));)
      pd->line++, p++;
    return end;
  }
};

}  // namespace

extern "C" int32_t xml_sax_parse(const char *data, uint32_t length, const YMRA_LWM2M_XML_SAX_T *sax,
                                 YMRA_LWM2M_XML_PARSE_DATA_T *pd) {
  if (!data || !sax || !pd) return XML_ERR_MEMORY;
  const void *nul = std::memchr(data, 0, length);
  Input in{data, nul ? uint32_t(static_cast<const char *>(nul) - data) : length, pd};
  auto fetch = [&] { return sax->fetchError ? sax->fetchError(pd) : XML_ERR_SYNTAX; };
  int32_t code = XML_ERR_NONE;
  int32_t depth = 0;
  Scratch scratch;
  pd->line = 1;
  if (sax->startDocument && !sax->startDocument(pd)) code = XML_ERR_SYNTAX;
  uint32_t pos = 0;
  while (code == XML_ERR_NONE && pos < in.length) {
    const uint32_t start = pos;
    uint32_t end = in.chunk_end(pos);
    if (xml_all_space(data + start, end - start)) break;
    const char *lt = static_cast<const char *>(std::memchr(data + start, '<', end - start));
    while (!lt && end < in.length) {
      const uint32_t from = end;
      end = in.chunk_end(from);
      lt = static_cast<const char *>(std::memchr(data + from, '<', end - from));
    }
    if (!lt) {
      code = XML_ERR_UNEXPECTED_END_OF_FILE;
      break;
    }
    const uint32_t tagAt = uint32_t(lt - data);
    if (tagAt > start) {
      char *text = scratch.reserve(tagAt - start + 1) ? scratch.copy(data + start, tagAt - start) : nullptr;
      if (!text) {
        code = XML_ERR_MEMORY;
        break;
      }
      const int32_t ok = sax->text ? sax->text(text, pd) : 1;
      if (!ok) {
        code = fetch();
        break;
      }
    }
    YMRA_LWM2M_XML_NODE_T node{};
    TagResult r;
    while ((r = parse_tag(data + tagAt, end - tagAt, node, scratch)) == TagResult::Partial && end < in.length)
      end = in.chunk_end(end);
    pos = end;
    if (r != TagResult::Done) {
      // A special tag still open at the end of the input is the input's end,
      // not a lack of memory.
      code = r == TagResult::Memory    ? XML_ERR_MEMORY
             : r == TagResult::Partial ? XML_ERR_UNEXPECTED_END_OF_FILE
                                       : XML_ERR_SYNTAX;
      break;
    }
    node.active = 1;
    node.mark = XML_INIT_MARK;
    int32_t ok = 1;
    if (node.tagType == XML_TAG_CLOSING) {
      ok = sax->endNode ? sax->endNode(&node, pd) : 1;
      depth--;
    } else if (node.tagType == XML_TAG_OPENING && depth >= XML_MAX_DEPTH) {
      LWM2M_ERROR("line %d: elements nested deeper than %d", (int)pd->line, XML_MAX_DEPTH);
      code = XML_ERR_MEMORY;
    } else {
      ok = sax->startNode ? sax->startNode(&node, pd) : 1;
      depth++;
      if (ok && node.tagType != XML_TAG_OPENING) {
        ok = sax->endNode ? sax->endNode(&node, pd) : 1;
        depth--;
      }
    }
    if (code == XML_ERR_NONE && !ok) code = fetch();
  }
  if (code == XML_ERR_NONE && depth != 0) code = XML_ERR_UNEXPECTED_END_OF_FILE;
  if (sax->error) sax->error(code, pd->line, pd);
  if (sax->endDocument) sax->endDocument(pd);
  return code;
}
