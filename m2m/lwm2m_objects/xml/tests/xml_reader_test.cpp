// The agent's XML reader on the booted image: the error table (each fault
// gets its code and its line, and leaves nothing allocated), the bounds on
// nesting and size, entities, CDATA and comments across chunks, and the
// text queries the object descriptions rely on.
#include <string>
#include <vector>

#include "agent_harness.h"
#include "lwm2m_xml_description.h"
#include "ymra_lwm2m_xml.h"
#include "ymra_os.h"

namespace {

// The document is copied by value out of parse. That works because the nodes live in arena blocks
// reached by pointer and none of them points back at the document record.
struct Parsed {
  int32_t code;
  YMRA_LWM2M_XML_DOC_T doc;
};

// The caller owns the result and must call xml_doc_free on it, also before assigning a new result
// to the same variable, which would lose the pointer to the old blocks.
Parsed parse(const std::string &text, int32_t textAsNodes = 1) {
  Parsed p{};
  xml_doc_init(&p.doc);
  // The size is passed on its own, so an input with a NUL inside reaches the reader at full
  // length.
  p.code = xml_load_buffer(text.data(), uint32_t(text.size()), &p.doc, textAsNodes);
  return p;
}

std::string text_of(const YMRA_LWM2M_XML_NODE_T *n) {
  char *t = nullptr;
  // The marker keeps a node without any text apart from one whose text is empty.
  if (xml_get_text(n, &t) != 1) return "<none>";
  std::string s(t);
  ymra_os_free(t);
  return s;
}

TEST(XmlReader, FaultsGetTheirCodeAndLineAndLeaveNothingBehind) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      struct Case {
        const char *what;
        std::string input;
        int32_t code;
        int32_t line;  // of the error message, 0: not checked
      };
      const std::vector<Case> cases = {
          {"closed by another name", "<a></b>", XML_ERR_UNEXPECTED_NODE_END, 1},
          {"mismatch on a later line", "<a>\n<b>\n</a>", XML_ERR_UNEXPECTED_NODE_END, 3},
          {"unclosed elements", "<a><b>", XML_ERR_UNEXPECTED_END_OF_FILE, 0},
          {"a tag cut at the end", "<a><b", XML_ERR_SYNTAX, 0},
          {"text before the root", "x<a/>", XML_ERR_TEXT_OUTSIDE_NODE, 1},
          {"a processing instruction after the root", "<a/>\n<?pi x?>", XML_ERR_SYNTAX, 2},
          {"a declaration after a comment", "<!-- c --><?xml version=\"1.0\"?><a/>", XML_ERR_SYNTAX, 0},
          {"a quoted value without its quote", "<a x=\"1/>", XML_ERR_SYNTAX, 0},
          {"an attribute without a value", "<a x/>", XML_ERR_SYNTAX, 0},
          {"an empty tag name", "<a></></a>", XML_ERR_SYNTAX, 0},
          {"a closing tag first", "</a>", XML_ERR_UNEXPECTED_NODE_END, 1},
          {"CDATA outside the root", "<![CDATA[x]]><a/>", XML_ERR_TEXT_OUTSIDE_NODE, 0},
          {"a comment open at the end", "<a><!-- x > y", XML_ERR_UNEXPECTED_END_OF_FILE, 0},
          {"10,000 nested elements", testsupport::xml_nested(10000, true, ""), XML_ERR_MEMORY, 0},
          {"nesting one past the bound", testsupport::xml_nested(XML_MAX_DEPTH + 1, true, ""), XML_ERR_MEMORY, 0},
          {"nesting at the bound", testsupport::xml_nested(XML_MAX_DEPTH, true, ""), XML_ERR_NONE, 0},
          {"blanks before the root", " \n\t<a/>", XML_ERR_NONE, 0},
          {"a declaration, a doctype and a root", "<?xml version=\"1.0\"?>\n<!DOCTYPE a [ <!ENTITY e \"x\"> ]><a/>",
           XML_ERR_NONE, 0},
          {"a NUL ends the input", std::string("<a/>\0<b>", 8), XML_ERR_NONE, 0},
      };
      agenttest::TraceLines trace;
      // Taken before the first parse; the rows must bring the pool back to this count whether they
      // load or fail.
      const uint32_t blocks = ymra_os_mem_blocks_in_use();
      for (const Case &c : cases) {
        trace.clear();
        Parsed p = parse(c.input);
        EXPECT_EQ(c.code, p.code) << c.what;
        if (c.code != 0) {
          EXPECT_EQ(0, p.doc.nodeCount) << c.what << ": a failed load leaves the document empty";
          EXPECT_EQ(-1, p.doc.rootIndex) << c.what;
        }
        if (c.line) {
          EXPECT_TRUE(trace.has("line " + std::to_string(c.line) + ": An error was found (" + xml_error_name(c.code) +
                                "(" + std::to_string(c.code) + ")), loading aborted..."))
              << c.what;
        }
        // Needed for the rows that load; after a failed one the document is already empty and the
        // call changes nothing.
        xml_doc_free(&p.doc);
      }
      EXPECT_EQ(blocks, ymra_os_mem_blocks_in_use()) << "every fault releases what it built";
    });
  }));
}

TEST(XmlReader, TreeAttributesEntitiesCdataAndComments) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      Parsed p = parse("<?xml version=\"1.0\"?><a><b/></a>");
      ASSERT_EQ(0, p.code);
      // The declaration is a top-level node of its own at index 0, which moves the root element to
      // index 1.
      ASSERT_EQ(2, p.doc.nodeCount);
      EXPECT_EQ(XML_TAG_INSTRUCTION, p.doc.nodes[0]->tagType);
      ASSERT_EQ(1, p.doc.rootIndex);
      const YMRA_LWM2M_XML_NODE_T *a = p.doc.nodes[1];
      EXPECT_STREQ("a", a->tag);
      ASSERT_EQ(1, a->childCount);
      EXPECT_EQ(XML_TAG_SELF_CLOSING, a->children[0]->tagType);
      EXPECT_EQ(a, a->children[0]->father);
      xml_doc_free(&p.doc);

      // One value in single quotes and one without quotes; the bare value must end before the
      // slash of the tag.
      p = parse("<a x='1' y=2/>");
      ASSERT_EQ(0, p.code);
      const YMRA_LWM2M_XML_NODE_T *r = p.doc.nodes[p.doc.rootIndex];
      EXPECT_EQ(XML_TAG_SELF_CLOSING, r->tagType);
      ASSERT_EQ(2, r->attributeCount);
      EXPECT_STREQ("1", r->attributes[0].value);
      EXPECT_STREQ("y", r->attributes[1].name);
      EXPECT_STREQ("2", r->attributes[1].value);
      xml_doc_free(&p.doc);

      // Entities decoded in text and values; an unknown one stays.
      p = parse("<a v=\"&quot;&amp;&apos;\">&lt;b&gt; &nbsp;&#65;</a>");
      ASSERT_EQ(0, p.code);
      r = p.doc.nodes[p.doc.rootIndex];
      // Neither a name outside the predefined five nor a numeric reference is decoded, so both
      // come back letter for letter.
      EXPECT_EQ("<b> &nbsp;&#65;", text_of(r));
      EXPECT_STREQ("\"&'", r->attributes[0].value);
      xml_doc_free(&p.doc);
      p = parse("<a>&lt;b&gt;<![CDATA[&lt;]]></a>", 0);
      ASSERT_EQ(0, p.code) << "text kept raw in the element";
      EXPECT_EQ("<b>&lt;", text_of(p.doc.nodes[p.doc.rootIndex])) << "CDATA markers gone, its content not decoded";
      xml_doc_free(&p.doc);

      // A CDATA section and a comment holding ">" are read across chunks.
      p = parse("<a><![CDATA[x < y > z]]><!-- 1 > 0 --></a>");
      ASSERT_EQ(0, p.code);
      r = p.doc.nodes[p.doc.rootIndex];
      // The ">" inside the section and inside the comment must not end them early, or there would
      // be more pieces than these two.
      ASSERT_EQ(2, r->childCount);
      EXPECT_EQ(XML_TAG_CDATA, r->children[0]->tagType);
      EXPECT_STREQ("x < y > z", r->children[0]->text);
      EXPECT_EQ(XML_TAG_COMMENT, r->children[1]->tagType);
      // A comment keeps its whole source, markers included, in the tag field and not in text, so
      // it adds nothing to the element's text below.
      EXPECT_STREQ("<!-- 1 > 0 -->", r->children[1]->tag);
      EXPECT_EQ("x < y > z", text_of(r)) << "the element's text is its text children's";
      xml_doc_free(&p.doc);
    });
  }));
}

TEST(XmlReader, QueriesAndFiles) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      agenttest::TraceLines trace;
      // Two n elements for the duplicate rule, an empty e for the element without text, and no
      // "missing".
      Parsed p = parse("<o><n>one</n><n>two</n><e></e><s/></o>");
      ASSERT_EQ(0, p.code);
      const YMRA_LWM2M_XML_NODE_T *o = p.doc.nodes[p.doc.rootIndex];
      int32_t count = -1;
      EXPECT_EQ(1, xml_count_children(o, "n", &count));
      EXPECT_EQ(2, count);
      char *t = nullptr;
      EXPECT_EQ(1, xml_get_required_text(o, "n", &t));
      EXPECT_STREQ("one", t) << "the first of two";
      EXPECT_TRUE(trace.has("There must be exactly one node \"n\""));
      // The pointer still holds "one". The refusal leaves it in place, so the release below frees
      // the first answer.
      EXPECT_EQ(-1, xml_get_required_text(o, "n", &t)) << "an output that is not empty";
      ymra_os_free(t);
      t = nullptr;
      EXPECT_EQ(1, xml_get_required_text(o, "e", &t));
      EXPECT_STREQ("", t) << "an element without text";
      ymra_os_free(t);
      t = nullptr;
      // Not found leaves the pointer null, which is why the next call can take it without a reset.
      EXPECT_EQ(0, xml_get_required_text(o, "missing", &t));
      EXPECT_TRUE(trace.has("Couldn't find node \"missing\""));
      EXPECT_EQ(1, xml_get_optional_text(o, "missing", &t, "1.0"));
      EXPECT_STREQ("1.0", t);
      ymra_os_free(t);
      YMRA_LWM2M_XML_NODE_T **all = nullptr;
      EXPECT_EQ(1, xml_get_children(o, "n", &all, &count));
      ASSERT_EQ(2, count);
      EXPECT_EQ("two", text_of(all[1]));
      // Releases the array alone; the nodes it pointed to stay with the document.
      ymra_os_free(all);
      YMRA_LWM2M_XML_NODE_T *none = nullptr;
      // Indexes count the matching children from 0, so with two n elements index 2 is the first
      // one past the end.
      EXPECT_EQ(0, xml_get_child(o, "n", 2, &none));
      xml_doc_free(&p.doc);

      // Files: loaded whole, one over the size bound refused before it is read.
      agenttest::put_file("/x.xml", "<a>\n<b>\n</c>");
      YMRA_LWM2M_XML_DOC_T doc;
      ASSERT_EQ(1, xml_doc_init(&doc));
      trace.clear();
      EXPECT_EQ(XML_ERR_UNEXPECTED_NODE_END, xml_load_file("/x.xml", &doc, 1));
      // With a file name the message starts "name:line:" instead of "line N:".
      EXPECT_TRUE(trace.has("/x.xml:3: An error was found (UNEXPECTED_NODE_END(-6)), loading aborted..."));
      // 1 MiB of letters and 7 bytes of tags, well over the bound of 131072 bytes.
      agenttest::put_file("/big.xml", "<a>" + std::string(1024 * 1024, 'x') + "</a>");
      // The document goes into this load right after a failed one; a failure empties it but keeps
      // it initialised.
      EXPECT_EQ(XML_ERR_MEMORY, xml_load_file("/big.xml", &doc, 1));
      EXPECT_TRUE(trace.has("over the"));
      EXPECT_EQ(XML_ERR_MEMORY, xml_load_file("/none.xml", &doc, 1));
      EXPECT_EQ(XML_ERR_MEMORY, xml_load_file("", &doc, 1));
      YMRA_LWM2M_XML_DOC_T raw{};
      // An all-zero record lacks the mark, so it is turned away before the file is opened, and the
      // free on the next line answers 0 for the same reason.
      EXPECT_EQ(XML_ERR_MEMORY, xml_load_file("/x.xml", &raw, 1)) << "a document that was never initialised";
      EXPECT_EQ(0, xml_doc_free(&raw));
      EXPECT_EQ(1, xml_doc_free(&doc));
    });
  }));
}

}  // namespace
