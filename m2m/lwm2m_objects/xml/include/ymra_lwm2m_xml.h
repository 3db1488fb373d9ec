/*
 * The agent's XML reader: an event-driven parser that cuts the input into
 * tags and texts and calls a table of callbacks, a document builder that
 * turns those events into a tree of nodes, and queries over the tree.
 *
 * What it is not: no namespaces, no DTD processing (a doctype is kept as
 * text), no validation, no numeric character references; only the five
 * predefined entities are decoded, an ampersand that starts none of them
 * stays as it is.
 *
 * Ownership. Every record and text comes from the module-API pool. A
 * document's nodes, with their attributes and texts, live in blocks the
 * document owns (its arena): they are made by the load and released all
 * at once by xml_doc_free, so a tree of thousands of nodes costs the pool
 * a few blocks, not thousands. Texts and arrays the queries hand out
 * belong to the caller, who releases them with ymra_os_free. Records carry
 * the mark XML_INIT_MARK in their last word and are refused without it.
 *
 * Bounds. The input is at most XML_MAX_INPUT_BYTES (a larger file fails
 * before anything is read), elements nest at most XML_MAX_DEPTH deep (the
 * tree and its release are recursive). Both fail as XML_ERR_MEMORY: they
 * are resource limits, not syntax.
 *
 * Errors are one small negative code with the line where parsing stopped;
 * a failed load leaves the document empty.
 */
#ifndef YMRA_LWM2M_XML_H
#define YMRA_LWM2M_XML_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XML_INIT_MARK 0x19770522u
#define XML_MAX_INPUT_BYTES (128u * 1024u)
#define XML_MAX_DEPTH 32
#define XML_FILE_NAME_BYTES 256

/* Error codes (names in messages: xml_error_name). -2 is named but no step
 * of the parse produces it. */
#define XML_ERR_NONE 0
#define XML_ERR_MEMORY (-1)
#define XML_ERR_UNEXPECTED_TAG_END (-2)
#define XML_ERR_SYNTAX (-3)
#define XML_ERR_UNEXPECTED_END_OF_FILE (-4)
#define XML_ERR_TEXT_OUTSIDE_NODE (-5)
#define XML_ERR_UNEXPECTED_NODE_END (-6)

/* Tag types. */
#define XML_TAG_NONE 0
#define XML_TAG_PARTIAL 1 /* a special tag whose end marker is not read yet */
#define XML_TAG_OPENING 2
#define XML_TAG_SELF_CLOSING 3
#define XML_TAG_INSTRUCTION 4 /* "<?" to "?>" */
#define XML_TAG_COMMENT 5     /* "<!--" to "-->" */
#define XML_TAG_CDATA 6       /* "<![CDATA[" to "]]>" */
#define XML_TAG_DOCTYPE 7
#define XML_TAG_CLOSING 8
#define XML_TAG_TEXT 9

typedef struct YMRA_LWM2M_XML_ATTR_T {
  char *name;
  char *value; /* entities decoded */
  int32_t active;
} YMRA_LWM2M_XML_ATTR_T;

typedef struct YMRA_LWM2M_XML_NODE_T {
  char *tag;  /* element name; a declaration's or comment's whole text; a doctype's text after the keyword */
  char *text; /* character data; a CDATA node's section */
  YMRA_LWM2M_XML_ATTR_T *attributes;
  int32_t attributeCount;
  struct YMRA_LWM2M_XML_NODE_T *father; /* null at top level */
  struct YMRA_LWM2M_XML_NODE_T **children;
  int32_t childCount;
  uint8_t tagType;
  int32_t active;
  uintptr_t user; /* not used by the reader */
  uint32_t mark;
} YMRA_LWM2M_XML_NODE_T;

typedef struct YMRA_LWM2M_XML_DOC_T {
  char fileName[XML_FILE_NAME_BYTES]; /* empty when parsed from memory */
  YMRA_LWM2M_XML_NODE_T **nodes;      /* top level, in input order */
  int32_t nodeCount;
  int32_t rootIndex; /* first top-level element, -1 while none */
  void *arena;       /* the blocks of the nodes and their texts */
  uint32_t mark;
} YMRA_LWM2M_XML_DOC_T;

/* What every callback is handed. */
typedef struct YMRA_LWM2M_XML_PARSE_DATA_T {
  const char *fileName; /* null when parsing from memory */
  int32_t line;         /* from 1 */
  void *user;
} YMRA_LWM2M_XML_PARSE_DATA_T;

/* The callbacks, in this order; each answers 0 to stop the parse. The node
 * (and the text) a callback is given is the parser's, valid during the
 * call: a callback copies what it keeps. */
typedef struct YMRA_LWM2M_XML_SAX_T {
  int32_t (*startDocument)(YMRA_LWM2M_XML_PARSE_DATA_T *pd);
  int32_t (*startNode)(const YMRA_LWM2M_XML_NODE_T *node, YMRA_LWM2M_XML_PARSE_DATA_T *pd);
  int32_t (*endNode)(const YMRA_LWM2M_XML_NODE_T *node, YMRA_LWM2M_XML_PARSE_DATA_T *pd);
  int32_t (*text)(const char *text, YMRA_LWM2M_XML_PARSE_DATA_T *pd);
  int32_t (*endDocument)(YMRA_LWM2M_XML_PARSE_DATA_T *pd);
  int32_t (*error)(int32_t code, int32_t line, YMRA_LWM2M_XML_PARSE_DATA_T *pd);
  int32_t (*fetchError)(YMRA_LWM2M_XML_PARSE_DATA_T *pd); /* the recorded error code */
  int32_t (*any)(YMRA_LWM2M_XML_PARSE_DATA_T *pd);        /* not used, null */
} YMRA_LWM2M_XML_SAX_T;

const char *xml_error_name(int32_t code);

/* Parses length bytes (ending earlier at a NUL) through the callbacks; 0 or
 * the negative error code. */
int32_t xml_sax_parse(const char *data, uint32_t length, const YMRA_LWM2M_XML_SAX_T *sax,
                      YMRA_LWM2M_XML_PARSE_DATA_T *pd);

/* 1, or 0 for null. */
int32_t xml_doc_init(YMRA_LWM2M_XML_DOC_T *doc);
/* Parses a whole file into an initialised, empty document: 0, the parse's
 * error code, or -1 for a null or empty name, an uninitialised document, a
 * file that cannot be opened or read, or one over XML_MAX_INPUT_BYTES. */
int32_t xml_load_file(const char *fileName, YMRA_LWM2M_XML_DOC_T *doc, int32_t textAsNodes);
/* The same from memory (the document's name stays empty). */
int32_t xml_load_buffer(const char *data, uint32_t length, YMRA_LWM2M_XML_DOC_T *doc, int32_t textAsNodes);
/* Frees every node; the document stays initialised. 1, or 0 when not
 * initialised. */
int32_t xml_doc_free(YMRA_LWM2M_XML_DOC_T *doc);

/* Queries: 1 when answered, 0 when not found or out of memory, -1 for null
 * arguments or an output that is not empty (null, 0) on entry. */
int32_t xml_count_children(const YMRA_LWM2M_XML_NODE_T *node, const char *tag, int32_t *count);
int32_t xml_get_child(const YMRA_LWM2M_XML_NODE_T *node, const char *tag, int32_t index,
                      YMRA_LWM2M_XML_NODE_T **child);
/* A new array of the matching children (the caller frees the array, not
 * the nodes). */
int32_t xml_get_children(const YMRA_LWM2M_XML_NODE_T *node, const char *tag, YMRA_LWM2M_XML_NODE_T ***children,
                         int32_t *count);
int32_t xml_get_attribute(const YMRA_LWM2M_XML_NODE_T *node, const char *name, YMRA_LWM2M_XML_ATTR_T **attribute);
/* A new copy of the node's text: its text and CDATA children joined when it
 * has no text of its own; a text or CDATA node's text as stored; otherwise
 * its text with CDATA markers removed and entities decoded. */
int32_t xml_get_text(const YMRA_LWM2M_XML_NODE_T *node, char **text);
/* The text of the one child with that tag (an empty text when it has
 * none); more than one: logged, the first used; none: 0. */
int32_t xml_get_required_text(const YMRA_LWM2M_XML_NODE_T *node, const char *tag, char **text);
/* The same without a copy: 1 with the text as the tree holds it (valid
 * while the document lives) when it is held whole; 2 when it is not (raw
 * or in pieces: ask xml_get_required_text); 0 and -1 as above. */
int32_t xml_get_required_text_ref(const YMRA_LWM2M_XML_NODE_T *node, const char *tag, const char **text);
/* As xml_get_required_text; no child gives a copy of the default. */
int32_t xml_get_optional_text(const YMRA_LWM2M_XML_NODE_T *node, const char *tag, char **text,
                              const char *defaultText);

#ifdef __cplusplus
}
#endif
#endif
