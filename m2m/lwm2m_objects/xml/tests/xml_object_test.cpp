// Object descriptions read from files on the booted image: a valid one
// fills the record in file order; each schema fault in the table refuses
// the whole object and releases everything it read.
#include <functional>
#include <string>
#include <vector>

#include "agent_harness.h"
#include "lwm2m_xml_description.h"
#include "ymra_lwm2m_xml_object.h"
#include "ymra_os.h"

namespace {

using testsupport::XmlItem;
using testsupport::XmlObject;

// The word packs to 1 | (0 << 8) = 1, a caller that accepts LWM2M up to 1.0; the row below with
// version 1.1 is refused because of it.
constexpr uint32_t kCaller10 = XML_CALLER_VERSION(1, 0);
// The loader checks the context for null and does nothing else with it, so the address of a plain
// int is enough.
int g_context;

// Writes the text over /obj.xml before each load, so a load sees just the description it was
// given. The name starts with a slash because a path without one is refused.
int32_t load(const std::string &text, YMRA_LWM2M_XML_OBJECT_T *o, uint32_t caller = kCaller10) {
  agenttest::put_file("/obj.xml", text);
  return ymra_lwm2m_xml_object_load(&g_context, o, "/obj.xml", caller);
}

TEST(XmlObject, AValidDescriptionFillsTheRecordInFileOrder) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      // The stock description brings four items with the IDs 0 to 3; the two pushed below make up
      // the six resources expected.
      XmlObject d = testsupport::xml_test_object();
      d.root = "Other";  // logged, accepted
      d.instances = "Single";
      d.mandatory = "Mandatory";
      // This member goes into the file as XML, not as a bare value. The first element is present
      // but empty and must read as 1.0; the second must split at its dot into 2 and 3.
      d.version = "    <LWM2MVersion></LWM2MVersion>\n    <ObjectVersion>2.3</ObjectVersion>\n";
      // ID 9 goes in before ID 5, so a list sorted by ID would fail the table below while one in
      // file order passes.
      d.items.push_back({9, "Later", "W", "Opaque", "Multiple", "Mandatory"});
      d.items.push_back({5, "Earlier", "", "Time"});
      agenttest::TraceLines trace;
      YMRA_LWM2M_XML_OBJECT_T o{};
      // A failed ASSERT leaves the lambda here; the checks after it read through pointers that a
      // refused load leaves null.
      ASSERT_EQ(1, load(testsupport::xml_description(d), &o));
      EXPECT_TRUE(trace.has("Root node must be \"LWM2M\""));
      EXPECT_EQ(33300, o.objectId);
      EXPECT_STREQ("Test Object", o.name);
      EXPECT_STREQ("urn:oma:lwm2m:x:33300", o.urn);
      EXPECT_EQ(1, o.lwm2mMajor) << "an empty version is 1.0";
      EXPECT_EQ(0, o.lwm2mMinor);
      EXPECT_EQ(2, o.objectMajor);
      EXPECT_EQ(3, o.objectMinor);
      EXPECT_EQ(1, o.singleInstance);
      EXPECT_EQ(1, o.mandatory);
      ASSERT_EQ(6, o.resourceCount);
      struct Want {
        uint16_t id;
        uint8_t type, operations, single, mandatory;
      };
      // The rows follow the file, so 9 stands before 5. ID 3 has an empty type and ID 5 empty
      // operations, and both map to their NONE codes instead of failing the load.
      const Want want[] = {{0, XML_RES_TYPE_STRING, XML_RES_OP_RW, 1, 0},  {1, XML_RES_TYPE_INTEGER, XML_RES_OP_RW, 1, 0},
                           {2, XML_RES_TYPE_FLOAT, XML_RES_OP_R, 1, 0},    {3, XML_RES_TYPE_NONE, XML_RES_OP_E, 1, 0},
                           {9, XML_RES_TYPE_OPAQUE, XML_RES_OP_W, 0, 1},   {5, XML_RES_TYPE_TIME, XML_RES_OP_NONE, 1, 0}};
      for (int i = 0; i < 6; i++) {
        const YMRA_LWM2M_XML_RESOURCE_T *r = ymra_lwm2m_xml_object_resource(&o, i);
        ASSERT_NE(nullptr, r) << i;
        EXPECT_EQ(want[i].id, r->resourceId) << i;
        EXPECT_EQ(want[i].type, r->type) << i;
        EXPECT_EQ(want[i].operations, r->operations) << i;
        EXPECT_EQ(want[i].single, r->singleInstance) << i;
        EXPECT_EQ(want[i].mandatory, r->mandatory) << i;
      }
      EXPECT_STREQ("<Label>", ymra_lwm2m_xml_object_resource(&o, 0)->description) << "entities decoded";
      EXPECT_STREQ("", ymra_lwm2m_xml_object_resource(&o, 0)->units);
      // The record still holds the first load. The answer must be -1 and the record left as it
      // was, since the release on the next line has to find the texts of that first load.
      EXPECT_EQ(-1, load(testsupport::xml_description(d), &o)) << "a record that is not zero";
      EXPECT_EQ(1, ymra_lwm2m_xml_object_free(&o));
      YMRA_LWM2M_XML_OBJECT_T z{};
      // A null context answers -1, while a bad path answers 0. The record stays zero through all
      // three calls, so it can be reused without a release.
      EXPECT_EQ(-1, ymra_lwm2m_xml_object_load(nullptr, &z, "/obj.xml", kCaller10)) << "no context";
      EXPECT_EQ(0, ymra_lwm2m_xml_object_load(&g_context, &z, "obj.xml", kCaller10)) << "a path without a slash";
      // A slash and 256 letters make 257 characters, one over the bound. The slash is there, so
      // length alone is what refuses this path.
      EXPECT_EQ(0, ymra_lwm2m_xml_object_load(&g_context, &z, ("/" + std::string(256, 'p')).c_str(), kCaller10));
    });
  }));
}

TEST(XmlObject, SchemaFaultsRefuseTheWholeObject) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      struct Case {
        const char *what;
        // Edits a fresh copy of the stock description, so each row differs from a valid file by
        // its own change.
        std::function<void(XmlObject &)> change;
        const char *logged;
        uint32_t caller = kCaller10;
      };
      // The version 1.2 row passes a 9.9 caller, so the caller's limit cannot be what refuses it
      // and the parser's own limit is tested alone. The last row closes and reopens the element
      // inside the name, which puts two Name elements into the file.
      const std::vector<Case> cases = {
          {"two objects", [](XmlObject &d) { d.objects = 2; }, "More than one object for each xml file"},
          {"no object", [](XmlObject &d) { d.objects = 0; }, "Couldn't find 1 occurrence(s) of node \"Object\""},
          {"ObjectID 65536", [](XmlObject &d) { d.objectId = "65536"; }, "Value of \"ObjectID\" node is not correct"},
          {"ObjectID 12a", [](XmlObject &d) { d.objectId = "12a"; }, "Value of \"ObjectID\" node is not correct"},
          {"ObjectID empty", [](XmlObject &d) { d.objectId = ""; }, "Value of \"ObjectID\" node is not correct"},
          {"version 1.1 for a 1.0 caller",
           [](XmlObject &d) { d.version = "<LWM2MVersion>1.1</LWM2MVersion>"; }, "not supported by the caller"},
          {"version 1.2 for any caller", [](XmlObject &d) { d.version = "<LWM2MVersion>1.2</LWM2MVersion>"; },
           "not supported by the parser", XML_CALLER_VERSION(9, 9)},
          {"Unsigned Integer without a version",
           [](XmlObject &d) { d.items.push_back({7, "U", "R", "Unsigned Integer"}); },
           "Unsigned Integer is supported from LWM2M ver. 1.1"},
          {"Corelnk in 1.0", [](XmlObject &d) { d.items.push_back({7, "C", "R", "Corelnk"}); },
           "Corelnk is supported from LWM2M ver. 1.1"},
          {"RW and E in one word", [](XmlObject &d) { d.items[0].operations = "RWE"; },
           "Couldn't recognize node \"Operations\" text"},
          {"an unknown type", [](XmlObject &d) { d.items[1].type = "integer"; },
           "Couldn't recognize node \"Type\" text"},
          {"Resources without items", [](XmlObject &d) { d.items.clear(); }, "There must be at least one node \"Item\""},
          {"object instances misspelt", [](XmlObject &d) { d.instances = "Many"; },
           "for object instance has an invalid value"},
          {"item mandatory misspelt", [](XmlObject &d) { d.items[2].mandatory = "Yes"; },
           "for resource instance has an invalid value"},
          {"an item ID past 16 bits", [](XmlObject &d) { d.items[3].id = 70000; }, "Value of \"ID\" attribute"},
          {"two Name elements",
           [](XmlObject &d) { d.name = "x</Name><Name>y"; }, "There must be exactly one node \"Name\""},
      };
      agenttest::TraceLines trace;
      // Taken before the first load and compared after the last, so a block left behind by any row
      // shows up at the end.
      const uint32_t blocks = ymra_os_mem_blocks_in_use();
      for (const Case &c : cases) {
        XmlObject d = testsupport::xml_test_object();
        c.change(d);
        // Without this a message logged by an earlier row could satisfy the check of a later one.
        trace.clear();
        YMRA_LWM2M_XML_OBJECT_T o{};
        const int32_t rc = load(testsupport::xml_description(d), &o, c.caller);
        // The one row that must load: a duplicate is logged and the first text wins. Its record
        // has to be released here or the block count at the end would not match.
        if (std::string(c.what) == "two Name elements") {
          EXPECT_EQ(1, rc) << "a second Name is logged and the first used";
          EXPECT_STREQ("x", o.name);
          ymra_lwm2m_xml_object_free(&o);
        } else {
          EXPECT_EQ(0, rc) << c.what;
          // Several rows fail late, after the name has been read, so a null name shows that the
          // loader released it and cleared the field.
          EXPECT_EQ(nullptr, o.name) << c.what << ": released";
          EXPECT_EQ(nullptr, o.resources) << c.what;
        }
        EXPECT_TRUE(trace.has(c.logged)) << c.what;
      }
      // Not well-formed: the reader's error, then the load's.
      YMRA_LWM2M_XML_OBJECT_T o{};
      trace.clear();
      // The closing LWM2M arrives while Object is still open, so the fault comes from the reader
      // and not from a schema check.
      EXPECT_EQ(0, load("<LWM2M><Object></LWM2M>", &o));
      EXPECT_TRUE(trace.has("Error while loading /obj.xml"));
      // The same record is used again without clearing it. A refused load must leave it zero, or
      // this call would answer -1 instead of 0.
      EXPECT_EQ(0, load("<LWM2M><Object ObjectType=\"Other\"/></LWM2M>", &o));
      EXPECT_TRUE(trace.has("is not recognized (Expected \"MODefinition\")"));
      EXPECT_EQ(blocks, ymra_os_mem_blocks_in_use()) << "nothing of a refused object stays";
    });
  }));
}

}  // namespace
