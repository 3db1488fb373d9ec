// The LWM2M JSON codec (content format 11543): the encoder of value trees
// into one document {"bn", "e":[...], "bt"} and the decoder of such a
// document into a tree for the writes, with a small tokenizer of its own.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "lwm2m_codec.h"
#include "lwm2m_internal.h"

// Turns trees of resource values into JSON text and such text back into trees. On the way out, the
// collect functions flatten a node into Entry pairs of name and value member, and write_document
// prints them through one bounded Out. On the way in, Tokenizer fills a flat token array in
// document order; Lwm2mJson_Deserialise walks it by index, joins base name and entry name into a
// path, and hangs one resource instance per accepted entry under a root made for the requested
// level. The entry points for the single levels differ in how much of the path goes into the base
// name, or in which ids stay open as -1.
#define LWM2M_SOURCE "lwm2m_json"

namespace {

// ---- output ------------------------------------------------------------------------------------
struct Out {
  // The buffer belongs to the caller; length counts the bytes written so far without the closing
  // NUL and stays below size.
  char *text;
  int32_t size;
  int32_t length = 0;
  // Once set, it makes later calls of put return false without writing, so a document that ran out
  // of room cannot pick up further pieces.
  bool failed = false;
  bool put(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    if (failed) return false;
    va_list a;
    va_start(a, format);
    const int n = std::vsnprintf(text + length, size_t(size - length), format, a);
    va_end(a);
    // vsnprintf returns the length it wanted, so a result equal to the remaining room already
    // means a lost character: with 10 bytes left, 9 characters and the NUL fit, 10 do not.
    if (n < 0 || n >= size - length) {
      LWM2M_ERR("Not enough space to write in input buffer");
      // Cuts off the partly written piece, so the buffer ends after the last piece that fitted
      // whole.
      text[length] = 0;
      failed = true;
      return false;
    }
    length += n;
    return true;
  }
};

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into a 24-bit group and prints it as four letters of 6 bits; absent bytes
// count as zero and their letters become '='. The single byte 0x4D gives the group 0x4D0000, the
// indexes 19 and 16, and so "TQ==".
std::string base64(const uint8_t *v, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t b = uint32_t(v[i]) << 16 | (i + 1 < n ? uint32_t(v[i + 1]) << 8 : 0) | (i + 2 < n ? v[i + 2] : 0);
    s += kBase64[b >> 18 & 63];
    s += kBase64[b >> 12 & 63];
    s += i + 1 < n ? kBase64[b >> 6 & 63] : '=';
    s += i + 2 < n ? kBase64[b & 63] : '=';
  }
  return s;
}

// Gathers 6 bits per letter and emits a byte once 8 or more are pending. "TQ==" gives 19 and 16:
// after 12 bits the byte 0x4D is emitted and the 4 bits left over are dropped at the padding. An
// empty string succeeds with no bytes; on false, out may hold a partial result.
bool unbase64(const std::string &s, std::string *out) {
  out->clear();
  if (s.size() % 4) return false;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (c == '=') {
      // Padding may stand only in the last two places, and a '=' in the last but one needs another
      // behind it, so "T===" and "TQ=A" are both refused.
      if (i + 2 < s.size() || (i + 1 < s.size() && s[i + 1] != '=')) return false;
      break;
    }
    const char *p = std::strchr(kBase64, c);
    // strchr also finds the terminator of kBase64, so a NUL character needs its own test or it
    // would pass as index 64.
    if (!p || !c) return false;
    // Old bits leave at the top of the unsigned accumulator without effect, since at most 6 bits
    // are pending between two letters.
    acc = acc << 6 | uint32_t(p - kBase64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *out += char(acc >> bits & 0xFF);
    }
  }
  return true;
}

// Stops at the first NUL even when n is larger, so a text stored with zero bytes behind it comes
// out without them.
std::string escaped(const uint8_t *v, size_t n) {
  // The two tables run in parallel: the position of a character here gives its escape letter in
  // the other, so they must be changed together. A line feed at index 0 becomes a backslash and an
  // 'n'.
  static const char from[] = "\n\r\b\t\f\\\"/";
  static const char to[] = "nrbtf\\\"/";
  std::string s;
  for (size_t i = 0; i < n && v[i]; i++) {
    const char *p = std::strchr(from, char(v[i]));
    if (p && *p) {
      s += '\\';
      s += to[p - from];
    } else {
      s += char(v[i]);
    }
  }
  return s;
}

// One entry of a document: its name below the base name and its value
// member; false when the value fits no rule (the entry is left out).
bool value_member(const Lwm2mResourceDefinition *def, const Lwm2mTreeNode *ri, std::string *member) {
  uint16_t n = 0;
  const uint8_t *v = Lwm2mTreeNode_GetValue(ri, &n);
  // A null value of length 0 goes on as an empty one: strings and opaques then give an empty "sv",
  // while the number, boolean and link cases refuse the length and the entry is dropped.
  if (!v && n) {
    LWM2M_ERR("Error getting the resource instance value");
    return false;
  }
  char b[64];
  switch (def ? def->type : 0) {
    case KiriResourceType_String:
    case KiriResourceType_StringArray: *member = "\"sv\":\"" + escaped(v, n) + "\""; return true;
    case KiriResourceType_Integer:
    case KiriResourceType_IntegerArray:
    case KiriResourceType_Time:
    case KiriResourceType_TimeArray:
      // Tested ahead of read_int, so only the widths of 8, 16, 32 and 64-bit integers reach it
      // from here.
      if (n != 1 && n != 2 && n != 4 && n != 8) return false;
      std::snprintf(b, sizeof b, "\"v\":%" PRId64, lwm2m::read_int(v, n));
      *member = b;
      return true;
    case KiriResourceType_Float:
    case KiriResourceType_FloatArray: {
      double d;
      if (n == 4) {
        float f;
        // Copied with memcpy because a byte pointer gives no promise of the alignment a float or
        // double needs.
        std::memcpy(&f, v, 4);
        d = f;
      } else if (n == 8) {
        std::memcpy(&d, v, 8);
      } else {
        LWM2M_ERR("JSON - invalid length for float");
        return false;
      }
      std::snprintf(b, sizeof b, "\"v\":%f", d);
      *member = b;
      return true;
    }
    case KiriResourceType_Boolean:
    case KiriResourceType_BooleanArray:
      if (!n) return false;
      *member = lwm2m::read_int(v, n) ? "\"bv\":true" : "\"bv\":false";
      return true;
    case KiriResourceType_Opaque:
    // Base64 is written without going through escaped: its '/' is legal as it stands in a JSON
    // string. The decoder undoes escapes before it calls unbase64, so both spellings read back.
    case KiriResourceType_OpaqueArray: *member = "\"sv\":\"" + base64(v, n) + "\""; return true;
    case KiriResourceType_ObjectLink:
    case KiriResourceType_ObjectLinkArray: {
      if (n < 4) return false;
      uint16_t o, i;
      // Both ids are taken in the machine's own byte order, object id in bytes 0 and 1 and
      // instance id in 2 and 3, the same layout that decode_value produces for a link.
      std::memcpy(&o, v, 2);
      std::memcpy(&i, v + 2, 2);
      std::snprintf(b, sizeof b, "\"ov\":\"%u:%u\"", unsigned(o), unsigned(i));
      *member = b;
      return true;
    }
    default: LWM2M_ERR("JSON - Encode unknown type %d", def ? int(def->type) : 0); return false;
  }
}

// Writes everything up to the opened "e" array. The base name ends in '/' when entries carry
// names, so that base plus name is a full path: /3/0/ with 7/1 for an object instance, /3/0/7/
// with 1 for a multi-valued resource, but plain /3/0/7 for a single-valued one, whose entry has no
// name.
bool Lwm2mJson_StartDocument(Out &o, const Lwm2mSerdesContext *s, int32_t top, int32_t obj, int32_t inst, int32_t res,
                             bool multi) {
  const char *nl = SerdesContext_GetLineBreak(s) ? "\n" : "";
  bool ok;
  if (top == 1) ok = o.put("%s\"bn\":\"/%d/%d/%d%s\",%s%s%s", "{", obj, inst, res, multi ? "/" : "", nl, "\"e\":[", nl);
  else if (top == 2) ok = o.put("%s\"bn\":\"/%d/%d/\",%s%s%s", "{", obj, inst, nl, "\"e\":[", nl);
  else ok = o.put("%s\"bn\":\"/%d/\",%s%s%s", "{", obj, nl, "\"e\":[", nl);
  if (!ok) LWM2M_ERR("Failed to start JSON string");
  return ok;
}

// Runs after the array has been closed, so the comma in front of "bt" is written here, and only
// when the base time is not 0.
bool Lwm2mJson_EndDocument(Out &o, const Lwm2mSerdesContext *s) {
  const char *nl = SerdesContext_GetLineBreak(s) ? "\n" : "";
  const uint64_t t = SerdesContext_GetBaseTime(s);
  const bool ok = t ? o.put(",%s\"bt\":%llu%s%s%s", nl, static_cast<unsigned long long>(t / 1000), nl, "}", nl)
                    : o.put("%s%s%s", nl, "}", nl);
  if (!ok) LWM2M_ERR("Not enough space to write end element in input buffer");
  return ok;
}

// Collects the entries of a resource node under its names for the level.
struct Entry {
  // The member is finished JSON such as "v":42; the name is the path below the base name, empty
  // for a single-valued resource in a document of its own.
  std::string name, member;
};
// Names each resource instance by the level of the document: top is 1 for a resource, 2 for an
// object instance and 3 for an object, so instance 1 of resource 7 in object instance 0 is called
// 1, 7/1 or 0/7/1. Entries are appended to out, which lets several calls fill one document; on
// false it may already hold some.
bool collect_resource(const Lwm2mTreeNode *res, int32_t top, int32_t inst, int32_t r, std::vector<Entry> &out) {
  if (Lwm2mTreeNode_GetType(res) != LWM2M_NODE_RESOURCE) {
    LWM2M_ERR("Resource node type expected. Received %d", int(Lwm2mTreeNode_GetType(res)));
    return false;
  }
  const auto *def = static_cast<const Lwm2mResourceDefinition *>(Lwm2mTreeNode_GetDefinition(res));
  const bool multi = def && Lwm2mDefinition_IsMultiValued(def);
  for (Lwm2mTreeNode *ri = Lwm2mTreeNode_GetFirstChild(res); ri; ri = Lwm2mTreeNode_GetNextChild(res, ri)) {
    if (Lwm2mTreeNode_GetType(ri) != LWM2M_NODE_RESOURCE_INSTANCE) {
      LWM2M_ERR("Resource Instance node type expected. Received %d", int(Lwm2mTreeNode_GetType(ri)));
      return false;
    }
    int32_t id = 0;
    Lwm2mTreeNode_GetID(ri, &id);
    // Three ints of at most 11 characters, two slashes and the NUL need 36 bytes, so the name is
    // not cut for any ids.
    char name[40] = "";
    if (top == 1) {
      if (multi) std::snprintf(name, sizeof name, "%d", id);
    } else if (top == 2) {
      if (multi) std::snprintf(name, sizeof name, "%d/%d", r, id);
      else std::snprintf(name, sizeof name, "%d", r);
    } else {
      if (multi) std::snprintf(name, sizeof name, "%d/%d/%d", inst, r, id);
      else std::snprintf(name, sizeof name, "%d/%d", inst, r);
    }
    Entry e{name, {}};
    // A value that does not fit loses just its own entry, whereas a node of the wrong type ends
    // the whole encoding above.
    if (value_member(def, ri, &e.member)) out.push_back(e);
  }
  return true;
}

// Hands top and i on unchanged; o serves the error message alone. The first resource that fails
// ends the walk.
bool collect_instance(const Lwm2mTreeNode *inst, int32_t top, int32_t o, int32_t i, std::vector<Entry> &out) {
  if (Lwm2mTreeNode_GetType(inst) != LWM2M_NODE_OBJECT_INSTANCE) {
    LWM2M_ERR("Object instance node type expected. Received %d", int(Lwm2mTreeNode_GetType(inst)));
    return false;
  }
  for (Lwm2mTreeNode *r = Lwm2mTreeNode_GetFirstChild(inst); r; r = Lwm2mTreeNode_GetNextChild(inst, r)) {
    int32_t rid = 0;
    Lwm2mTreeNode_GetID(r, &rid);
    if (!collect_resource(r, top, i, rid, out)) {
      LWM2M_ERR("Failed to serialise resource /%d/%d/%d", o, i, rid);
      return false;
    }
  }
  return true;
}

// Returns the number of bytes written, without the NUL, or -1. When room runs out the buffer still
// holds the beginning of a document, so only the return value tells whether it may be sent.
int32_t write_document(Lwm2mDispatchContext *dispatch, int32_t top, int32_t o, int32_t i, int32_t r, bool multi,
                       const std::vector<Entry> &entries, uint8_t *output, int32_t size) {
  if (!output) {
    LWM2M_ERR("Output buffer cannot be NULL");
    return -1;
  }
  if (size <= 0) return -1;
  Lwm2mSerdesContext *own = nullptr;
  Lwm2mSerdesContext *s = dispatch ? dispatch->serdes : nullptr;
  // Line breaks and base time come from the dispatch's context if it has one; otherwise a
  // temporary context is made, which is owned here and released below whether or not the writing
  // succeeded.
  if (!s) {
    if (SerdesContext_New(&own) != 0) {
      LWM2M_ERR("Failed to initialize serdesContext");
      return -1;
    }
    s = own;
  }
  Out out{reinterpret_cast<char *>(output), size};
  const char *nl = SerdesContext_GetLineBreak(s) ? "\n" : "";
  const bool timed = SerdesContext_GetBaseTime(s) != 0;
  bool ok = Lwm2mJson_StartDocument(out, s, top, o, i, r, multi);
  for (size_t k = 0; ok && k < entries.size(); k++) {
    const Entry &e = entries[k];
    const bool last = k + 1 == entries.size();
    // An unnamed entry opens with a bare brace, a named one with its "n", and the last one adds
    // the array's ']' in place of a comma. Name 7/1 with value 5 gives {"n":"7/1","v":5} and then
    // the comma or bracket; with a base time set, "t":0 stands before the closing brace.
    ok = out.put("%s%s%s%s%s%s", e.name.empty() ? "{" : "{\"n\":\"", e.name.c_str(), e.name.empty() ? "" : "\",",
                 e.member.c_str(), timed ? ",\"t\":0}" : "}", last ? "]" : ",");
    if (ok && !last && *nl) ok = out.put("%s", nl);
  }
  // A document without entries still closes its array.
  if (ok && entries.empty()) ok = out.put("]");
  if (ok) ok = Lwm2mJson_EndDocument(out, s);
  if (own) SerdesContext_Free(own);
  return ok ? out.length : -1;
}

// ---- tokenizer -----------------------------------------------------------------------------------
constexpr int32_t kMaxTokens = 512;
// Numbers, true, false, null and any other bare word count as kPrimitive; their spelling is not
// checked by the tokenizer but by whoever reads the value.
enum Kind : uint8_t { kObject, kArray, kString, kPrimitive };
struct Token {
  Kind kind;
  int32_t start, end;  // strings without their quotes
  // Members for an object, elements for an array, 1 for a key that has its value, and 0 for the
  // values themselves.
  int32_t children;
  // Links key to key in an object and element to element in an array. It is needed because nested
  // tokens lie in between, so the distance to the sibling varies.
  int32_t next;  // the next sibling, -1 none
};

// Reads by position and length, so the payload needs no closing NUL. Tokens are stored in the
// order in which they begin, a container ahead of its contents, and refer to each other by index.
struct Tokenizer {
  const char *p;
  int32_t n, pos = 0, count = 0;
  Token *tokens;
  void skip() {
    while (pos < n && (p[pos] == ' ' || p[pos] == '\t' || p[pos] == '\r' || p[pos] == '\n')) pos++;
  }
  int32_t add(Kind k, int32_t s, int32_t e) {
    // Each container, key and value takes one slot, so an entry with "n" and "v" costs five. A
    // document that needs more slots than there are is reported like a malformed one.
    if (count >= kMaxTokens) return -1;
    tokens[count] = {k, s, e, 0, -1};
    return count++;
  }
  // One value at pos: its token index, -1 when malformed.
  int32_t value(int depth) {
    // Keeps the recursion, and with it the stack, bounded however deep the payload nests: the
    // outermost value has depth 0, and one at depth 33 is refused.
    if (depth > 32) return -1;
    skip();
    if (pos >= n) return -1;
    const char c = p[pos];
    if (c == '{' || c == '[') {
      const bool obj = c == '{';
      // Added before the contents are read, so the first key or element sits at the container's
      // own index plus 1; the end is filled in at the closing bracket.
      const int32_t t = add(obj ? kObject : kArray, pos, pos);
      if (t < 0) return -1;
      pos++;
      skip();
      int32_t prev = -1;
      if (pos < n && p[pos] == (obj ? '}' : ']')) {
        pos++;
        tokens[t].end = pos;
        return t;
      }
      for (;;) {
        int32_t child;
        if (obj) {
          skip();
          if (pos >= n || p[pos] != '"') return -1;
          // The quote has been seen, so this call adds exactly one string token and the member's
          // value takes the very next slot, which value_of_key relies on.
          child = value(depth + 1);  // the key
          if (child < 0) return -1;
          skip();
          if (pos >= n || p[pos] != ':') return -1;
          pos++;
          const int32_t v = value(depth + 1);
          if (v < 0) return -1;
          tokens[child].children = 1;
        } else {
          child = value(depth + 1);
          if (child < 0) return -1;
        }
        if (prev >= 0) tokens[prev].next = child;
        prev = child;
        tokens[t].children++;
        skip();
        // After a comma another item has to follow: in [1,] the bracket reaches the primitive
        // branch, which finds no characters and returns -1.
        if (pos < n && p[pos] == ',') {
          pos++;
          continue;
        }
        if (pos < n && p[pos] == (obj ? '}' : ']')) {
          pos++;
          tokens[t].end = pos;
          return t;
        }
        return -1;
      }
    }
    if (c == '"') {
      const int32_t s = ++pos;
      while (pos < n && p[pos] != '"') {
        // Steps over the escaped character, so an escaped quote does not end the string. A
        // backslash as the last byte moves pos beyond n, which the test after the loop treats as
        // an unclosed string.
        if (p[pos] == '\\') pos++;
        if (pos < n && (unsigned char)p[pos] < 0x20) return -1;
        pos++;
      }
      if (pos >= n) return -1;
      // The token ends before the closing quote while pos moves behind it: "sv" with its opening
      // quote at 10 gives start 11, end 13 and pos 14.
      return add(kString, s, pos++);
    }
    const int32_t s = pos;
    // strchr also matches its own terminator, so a NUL byte ends a bare word just as a separator
    // does.
    while (pos < n && !std::strchr(",]} \t\r\n", p[pos])) {
      if (p[pos] == '"' || p[pos] == ':' || p[pos] == '{' || p[pos] == '[') return -1;
      pos++;
    }
    if (pos == s) return -1;
    return add(kPrimitive, s, pos);
  }
};

// The value of an object member: the token right behind its key.
int32_t value_of_key(int32_t key) { return key + 1; }

std::string text_of(const char *p, const Token &t) { return std::string(p + t.start, size_t(t.end - t.start)); }

// Quote, backslash and slash fall to the default, which keeps the character itself; a lone
// backslash at the end is kept too. The result is never longer than s.
bool unescape(const std::string &s, std::string *out) {
  out->clear();
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      *out += s[i];
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 'n': *out += '\n'; break;
      case 'r': *out += '\r'; break;
      case 'b': *out += '\b'; break;
      case 't': *out += '\t'; break;
      case 'f': *out += '\f'; break;
      default: *out += c; break;
    }
  }
  return true;
}

// The node belongs to the caller until it is added to a parent or handed out as the tree; null
// means none could be created.
Lwm2mTreeNode *new_node(uint8_t type, int32_t id, const void *definition) {
  Lwm2mTreeNode *n = Lwm2mTreeNode_Create();
  if (!n) return nullptr;
  Lwm2mTreeNode_SetType(n, type);
  Lwm2mTreeNode_SetID(n, id);
  if (definition) Lwm2mTreeNode_SetDefinition(n, definition);
  return n;
}

// One value of a resource instance by its resource's type: false when the
// member or its text does not fit the type.
bool decode_value(const Lwm2mResourceDefinition *def, const std::string &key, Kind kind, const std::string &text,
                  uint64_t baseTime, std::string *bytes) {
  const uint16_t type = def ? def->type : 0;
  // Key and token kind must both fit the type, so a number in quotes or an "sv" with a bare word
  // is refused.
  auto primitive = [&](const char *k) { return key == k && kind == kPrimitive; };
  auto string = [&](const char *k) { return key == k && kind == kString; };
  switch (type) {
    case KiriResourceType_String:
    case KiriResourceType_StringArray:
      if (!string("sv")) return false;
      *bytes = text;
      return true;
    case KiriResourceType_Integer:
    case KiriResourceType_IntegerArray:
    case KiriResourceType_Float:
    case KiriResourceType_FloatArray: {
      double d;
      char tail;
      // The %c catches whatever follows the number, so exactly one conversion means the whole text
      // was used: 12 passes, 12x converts two and fails. A text of more than 24 characters spills
      // into tail in the same way.
      if (!primitive("v") || std::sscanf(text.c_str(), "%24lf%c", &d, &tail) != 1) return false;
      if (type == KiriResourceType_Float || type == KiriResourceType_FloatArray) {
        bytes->assign(reinterpret_cast<const char *>(&d), 8);
        return true;
      }
      // Converting a double outside the int64_t range is undefined, so the bounds come first, and
      // the negated form refuses NaN as well. A fraction is cut towards zero: 3.7 is stored as 3.
      if (!(d > -9.223372036854776e18 && d < 9.223372036854776e18)) return false;
      const int64_t v = int64_t(d);
      bytes->assign(reinterpret_cast<const char *>(&v), 8);
      return true;
    }
    case KiriResourceType_Boolean:
    case KiriResourceType_BooleanArray:
      if (!primitive("bv") || (text != "true" && text != "false")) return false;
      bytes->assign(1, text == "true" ? char(1) : char(0));
      return true;
    case KiriResourceType_Opaque:
    case KiriResourceType_OpaqueArray: return string("sv") && unbase64(text, bytes);
    case KiriResourceType_Time:
    case KiriResourceType_TimeArray: {
      unsigned long long t;
      char tail;
      // %llu accepts a minus sign and wraps the number round, hence the separate test for '-'.
      if (!primitive("v") || text.empty() || text[0] == '-' ||
          std::sscanf(text.c_str(), "%24llu%c", &t, &tail) != 1)
        return false;
      const int64_t v = int64_t(t - baseTime);
      bytes->assign(reinterpret_cast<const char *>(&v), 8);
      return true;
    }
    case KiriResourceType_ObjectLink:
    case KiriResourceType_ObjectLinkArray: {
      unsigned short o, i;
      char tail;
      // 3:0 converts two fields and becomes 4 bytes; a missing half gives fewer conversions and
      // text behind the second number gives three, so both are refused.
      if (!string("ov") || std::sscanf(text.c_str(), "%5hu:%5hu%c", &o, &i, &tail) != 2) return false;
      bytes->assign(reinterpret_cast<const char *>(&o), 2);
      bytes->append(reinterpret_cast<const char *>(&i), 2);
      return true;
    }
    default: return false;
  }
}

}  // namespace

extern "C" {

// The base name is the full resource path, so entries have a name only for a multi-valued
// resource. The same test of the definition decides the trailing slash here and the names in
// collect_resource, and the two must agree.
int32_t Lwm2mJson_SerialiseResource(Lwm2mDispatchContext *dispatch, const Lwm2mTreeNode *node, int32_t objectId,
                                    int32_t instanceId, int32_t resourceId, uint8_t *output, int32_t outputSize) {
  if (!output) {
    LWM2M_ERR("Output buffer cannot be NULL");
    return -1;
  }
  std::vector<Entry> entries;
  if (!node || !collect_resource(node, 1, instanceId, resourceId, entries)) return -1;
  const auto *def = static_cast<const Lwm2mResourceDefinition *>(Lwm2mTreeNode_GetDefinition(node));
  return write_document(dispatch, 1, objectId, instanceId, resourceId, def && Lwm2mDefinition_IsMultiValued(def),
                        entries, output, outputSize);
}

int32_t Lwm2mJson_SerialiseObjectInstance(Lwm2mDispatchContext *dispatch, const Lwm2mTreeNode *node,
                                          int32_t objectId, int32_t instanceId, uint8_t *output, int32_t outputSize) {
  if (!output) {
    LWM2M_ERR("Output buffer cannot be NULL");
    return -1;
  }
  std::vector<Entry> entries;
  if (!node || !collect_instance(node, 2, objectId, instanceId, entries)) return -1;
  return write_document(dispatch, 2, objectId, instanceId, -1, false, entries, output, outputSize);
}

// Gathers the entries of all instances into one list before anything is written, with names such
// as 0/7/1 below the base /3/. An object without instances still yields a document, with an empty
// array.
int32_t Lwm2mJson_SerialiseObject(Lwm2mDispatchContext *dispatch, const Lwm2mTreeNode *node, int32_t objectId,
                                  uint8_t *output, int32_t outputSize) {
  if (!output) {
    LWM2M_ERR("Output buffer cannot be NULL");
    return -1;
  }
  if (!node || Lwm2mTreeNode_GetType(node) != LWM2M_NODE_OBJECT) {
    LWM2M_ERR("Object node type expected. Received %d", node ? int(Lwm2mTreeNode_GetType(node)) : -1);
    return -1;
  }
  std::vector<Entry> entries;
  for (Lwm2mTreeNode *i = Lwm2mTreeNode_GetFirstChild(node); i; i = Lwm2mTreeNode_GetNextChild(node, i)) {
    int32_t iid = 0;
    Lwm2mTreeNode_GetID(i, &iid);
    if (!collect_instance(i, 3, objectId, iid, entries)) {
      LWM2M_ERR("Failed to serialise object instance /%d/%d", objectId, iid);
      return -1;
    }
  }
  return write_document(dispatch, 3, objectId, -1, -1, false, entries, output, outputSize);
}

// Returns the number of resource instances added, 0 if all entries lay outside the request, or -1.
// A negative id leaves its level open, and the first open level decides the type of the root. The
// pointer behind tree must be null on entry; it is set as soon as the root exists, so after -1 the
// caller may hold a partly filled tree that it has to release.
int32_t Lwm2mJson_Deserialise(Lwm2mTreeNode **tree, const Lwm2mDefinitionRegistry *registry, int32_t objectId,
                              int32_t instanceId, int32_t resourceId, const uint8_t *payload, int32_t length) {
  if (!tree || *tree || !payload || length <= 0) {
    LWM2M_ERR("Invalid arguments");
    return -1;
  }
  auto *tokens = static_cast<Token *>(lwm2m::alloc_zeroed(sizeof(Token) * kMaxTokens));
  if (!tokens) {
    LWM2M_ERR("Heap error");
    return -1;
  }
  const char *p = reinterpret_cast<const char *>(payload);
  Tokenizer tk{p, length, 0, 0, tokens};
  int32_t rc = -1;
  int32_t decoded = 0;
  // Runs once; break leads from each failure to the release of the token block.
  do {
    // The outermost value must be token 0 and only white space may follow it, so two documents in
    // a row are refused.
    if (tk.value(0) != 0 || (tk.skip(), tk.pos != length)) {
      LWM2M_ERR("ERROR: deserialising JSON, malformed!");
      break;
    }
    if (tokens[0].kind != kObject) break;
    int32_t bn = -1, bt = -1, e = -1;
    // Goes from key to key through next, so the members may stand in any order; unknown ones are
    // passed over, and the last of a repeated key wins.
    for (int32_t k = tokens[0].children ? 1 : -1; k >= 0; k = tokens[k].next) {
      const std::string key = text_of(p, tokens[k]);
      if (key == "bn") bn = value_of_key(k);
      else if (key == "bt") bt = value_of_key(k);
      else if (key == "e") e = value_of_key(k);
    }
    std::string base;
    if (bn >= 0) {
      if (tokens[bn].kind != kString || tokens[bn].end - tokens[bn].start >= 256) break;
      base = text_of(p, tokens[bn]);
    }
    // The root for the level the request names.
    Lwm2mTreeNode *root;
    if (objectId < 0) root = new_node(LWM2M_NODE_ROOT, 0, nullptr);
    else if (instanceId < 0) root = new_node(LWM2M_NODE_OBJECT, objectId, Lwm2mDefinition_LookupObject(registry, objectId));
    else if (resourceId < 0)
      root = new_node(LWM2M_NODE_OBJECT_INSTANCE, instanceId, Lwm2mDefinition_LookupObject(registry, objectId));
    else
      root = new_node(LWM2M_NODE_RESOURCE, resourceId,
                      Lwm2mDefinition_LookupResourceById(registry, objectId, resourceId));
    if (!root) break;
    *tree = root;
    uint64_t baseTime = 0;
    if (bt >= 0) {
      unsigned long long t;
      char tail;
      const std::string text = text_of(p, tokens[bt]);
      if (tokens[bt].kind != kPrimitive || std::sscanf(text.c_str(), "%24llu%c", &t, &tail) != 1) break;
      baseTime = t;
    }
    if (e < 0 || tokens[e].kind != kArray || tokens[e].children == 0) break;
    bool failed = false;
    // k counts the elements, so the -1 that the last one has in next is never used as an index.
    for (int32_t el = e + 1, k = 0; k < tokens[e].children && !failed; k++, el = tokens[el].next) {
      if (el < 0 || tokens[el].kind != kObject || tokens[el].children == 0) {
        failed = true;
        break;
      }
      int32_t key = el + 1;
      if (tokens[key].kind != kString) {
        failed = true;
        break;
      }
      std::string name;
      // "n" is recognised only as the first member and needs another one behind it, which is then
      // the value. Without "n" the base name alone is the path and the first member is the value.
      // Members after the value are not looked at.
      if (text_of(p, tokens[key]) == "n") {
        const Token &nv = tokens[value_of_key(key)];
        if (nv.kind != kString || nv.end - nv.start >= 256 || tokens[key].next < 0) {
          failed = true;
          break;
        }
        name = text_of(p, nv);
        key = tokens[key].next;
        if (tokens[key].kind != kString) {
          failed = true;
          break;
        }
      }
      // Joined as plain text with no slash put in between: /3/0/ and 7/1 give /3/0/7/1.
      const std::string path = base + name;
      if (path.size() >= 256) {
        failed = true;
        break;
      }
      int32_t ids[4] = {-1, -1, -1, 0};
      // Three numbers are required; the fourth, the resource instance, defaults to 0. So /3/0/7
      // means instance 0, while /3/0 converts only two and fails the document.
      const int got = std::sscanf(path.c_str(), "/%5d/%5d/%5d/%5d", &ids[0], &ids[1], &ids[2], &ids[3]);
      if (got < 3 || ids[0] < 0 || ids[1] < 0 || ids[2] < 0 || ids[3] < 0) {
        LWM2M_ERR("Resource /%d/%d/%d is not valid", ids[0], ids[1], ids[2]);
        failed = true;
        break;
      }
      if (got == 3) ids[3] = 0;
      // Only what lies inside the request is taken.
      if (objectId >= 0 && (ids[0] != objectId || (instanceId >= 0 && ids[1] != instanceId) ||
                            (resourceId >= 0 && ids[2] != resourceId))) {
        if (resourceId >= 0)
          LWM2M_ERR("Resource %s is outside the scope of the operation on /%d/%d/%d", path.c_str(), objectId,
                    instanceId, resourceId);
        else if (instanceId >= 0)
          LWM2M_ERR("Resource %s is outside the scope of the operation on /%d/%d", path.c_str(), objectId, instanceId);
        else
          LWM2M_ERR("Resource %s is outside the scope of the operation on /%d", path.c_str(), objectId);
        // An entry outside the scope is passed over and not counted, whereas an invalid entry
        // fails the whole document.
        continue;
      }
      const Token &vt = tokens[value_of_key(key)];
      const std::string member = text_of(p, tokens[key]);
      std::string text, bytes;
      const Lwm2mResourceDefinition *def = Lwm2mDefinition_LookupResourceById(registry, ids[0], ids[2]);
      // Escapes are undone ahead of decode_value, so texts and base64 reach it plain. The size
      // limit at the end keeps the later cast to uint16_t from losing bits.
      if ((member != "sv" && member != "v" && member != "bv" && member != "ov") ||
          (vt.kind != kString && vt.kind != kPrimitive) || !unescape(text_of(p, vt), &text) ||
          int32_t(text.size()) > length || !decode_value(def, member, vt.kind, text, baseTime, &bytes) ||
          bytes.size() > 0xFFFF) {
        LWM2M_ERR("Deserialization error for resource instance /%d/%d/%d-%d", ids[0], ids[1], ids[2], ids[3]);
        failed = true;
        break;
      }
      // Goes down from the root through the levels the request left open; when all three ids are
      // given, the root is the resource itself.
      Lwm2mTreeNode *res = root;
      if (objectId < 0) {
        Lwm2mTreeNode *o = Lwm2mJson_GetObjectNode(root, registry, ids[0]);
        Lwm2mTreeNode *in = o ? Lwm2mJson_GetObjectInstanceNode(o, ids[1]) : nullptr;
        res = in ? Lwm2mJson_GetResourceNode(in, registry, ids[0], ids[2]) : nullptr;
      } else if (instanceId < 0) {
        Lwm2mTreeNode *in = Lwm2mJson_GetObjectInstanceNode(root, ids[1]);
        res = in ? Lwm2mJson_GetResourceNode(in, registry, ids[0], ids[2]) : nullptr;
      } else if (resourceId < 0) {
        res = Lwm2mJson_GetResourceNode(root, registry, ids[0], ids[2]);
      }
      Lwm2mTreeNode *ri = res ? new_node(LWM2M_NODE_RESOURCE_INSTANCE, ids[3], def) : nullptr;
      // An empty value is not set at all, so the instance joins the tree without one.
      if (!ri || (!bytes.empty() && Lwm2mTreeNode_SetValue(ri, reinterpret_cast<const uint8_t *>(bytes.data()),
                                                           uint16_t(bytes.size())) != 0)) {
        // ri has no parent yet, so releasing the tree would not reach it.
        Lwm2mTreeNode_Delete(ri);
        LWM2M_ERR("Deserialization error for resource instance /%d/%d/%d-%d", ids[0], ids[1], ids[2], ids[3]);
        failed = true;
        break;
      }
      Lwm2mTreeNode_AddChild(res, ri);
      decoded++;
    }
    if (!failed) rc = decoded;
  } while (false);
  lwm2m::release(tokens);
  return rc;
}

int32_t Lwm2mJson_DeserialiseObject(Lwm2mDispatchContext *, Lwm2mTreeNode **node, const Lwm2mDefinitionRegistry *r,
                                    int32_t objectId, const uint8_t *payload, int32_t length) {
  // With both ids at -1 the root is an object node, and any instance and resource of that object
  // is accepted.
  return Lwm2mJson_Deserialise(node, r, objectId, -1, -1, payload, length);
}
int32_t Lwm2mJson_DeserialiseObjectInstance(Lwm2mDispatchContext *, Lwm2mTreeNode **node,
                                            const Lwm2mDefinitionRegistry *r, int32_t objectId, int32_t instanceId,
                                            const uint8_t *payload, int32_t length) {
  return Lwm2mJson_Deserialise(node, r, objectId, instanceId, -1, payload, length);
}
int32_t Lwm2mJson_DeserialiseResource(Lwm2mDispatchContext *, Lwm2mTreeNode **node, const Lwm2mDefinitionRegistry *r,
                                      int32_t objectId, int32_t instanceId, int32_t resourceId, const uint8_t *payload,
                                      int32_t length) {
  return Lwm2mJson_Deserialise(node, r, objectId, instanceId, resourceId, payload, length);
}

}  // extern "C"
