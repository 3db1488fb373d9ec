// Custom objects at activation on the booted image, from a task that holds
// agent 0's slot and queue, over a client of the core: the XML folder read
// by its "white_listed" file (the fault table logged with its codes, the
// other files defined), by a scan without it, not at all for another
// agent; then the dynamic objects' definition bounds and their values
// through the one handler; and the Firmware Update object handed the
// agent's firmware-update glue.
#include <cstring>
#include <string>
#include <vector>

#include "agent_harness.h"
#include "efs.h"
#include "lwm2m_client.h"
#include "lwm2m_core.h"
#include "lwm2m_files.h"
#include "lwm2m_objects.h"
#include "lwm2m_request.h"
#include "lwm2m_xml_description.h"
#include "ostrel_dynamic_object.h"
#include "ostrel_firmware_object.h"
#include "ostrel_lwm2m_agent_task.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_fota.h"
#include "ostrel_lwm2m_custom_objects.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_files.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_primitives.h"
#include "ostrel_lwm2m_state_machine.h"
#include "ostrel_lwm2m_static.h"
#include "ostrel_lwm2m_whitelist.h"
#include "ymra_lwm2m.h"

namespace {

using testsupport::xml_description;
using testsupport::xml_test_object;

// Agent 0 on the calling task, its mutexes made and its queue live, and a
// client of the core for it.
struct Agent {
  // The steps build on each other: the task table is set up before this task takes agent 0's slot,
  // and the slot is taken before its state is set and its queue made. The checks are EXPECT
  // because googletest's ASSERT macros return from the function, which a constructor does not
  // allow.
  Agent() {
    EXPECT_EQ(0, ostrel_lwm2m_utils_mutexes_init());
    initTaskTable();
    EXPECT_EQ(0, setTaskAgentId(0, 0));
    EXPECT_EQ(0, setTaskState(0, 1));
    EXPECT_EQ(0, ostrel_lwm2m_queue_create(0));
    Lwm2mClientSetup setup = {0, nullptr, 11542, 11542, 0};
    context = Lwm2mCore_NewClient(&setup);
    // If no context could be made the client stays null, so the check below reports it instead of
    // the lookup running on a null context.
    client = context ? Lwm2mCore_GetOwnerClient(context) : nullptr;
    EXPECT_NE(nullptr, client);
    efs_mkdir("/XML", 0777);
  }
  // Only the context is freed. The client was obtained from it and gets no release of its own, so
  // neither pointer may be used after this.
  ~Agent() { Lwm2mCore_Free(context); }
  // This asks the registry of definitions, so true means the object is described, not that it has
  // an instance.
  bool defined(uint16_t object) const {
    return Lwm2mDefinition_LookupObject(Lwm2mDefinition_GetRegistry(context), object) != nullptr;
  }
  // The result is null for a resource that is not defined. A test that follows the pointer without
  // checking relies on an earlier step having defined it.
  const Lwm2mResourceDefinition *resource(uint16_t object, uint16_t id) const {
    return Lwm2mDefinition_LookupResourceById(Lwm2mDefinition_GetRegistry(context), object, id);
  }
  Lwm2mContext *context = nullptr;
  KiriStaticClient *client = nullptr;
};

// The executed path an application hears (event 62, information code 2),
// copied while its data is valid.
std::vector<uint8_t> g_executed;
// The record is read only once the event number matches, since the conditions are tested from left
// to right. Anything else leaves g_executed as it was.
void hear(void *, uint32_t event, uint32_t, void *record, uintptr_t) {
  const auto *info = static_cast<const YmraLwm2mInfoRecord *>(record);
  if (event == YMRA_LWM2M_INFO_IND && info->code == OSTREL_DYNAMIC_EXECUTE_KIND && info->data)
    g_executed.assign(static_cast<const uint8_t *>(info->data), static_cast<const uint8_t *>(info->data) + info->length);
}

// All stages share one client, so definitions pile up from stage to stage and the order matters:
// 33302 has to stay undefined until the scan without a list. The trace is cleared between the
// first stages so that a line found belongs to the load just made.
TEST(AgentCustomObjects, XmlFolderDefinesTheGoodFilesAndLogsEachFault) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      Agent a;
      agenttest::TraceLines trace;
      struct Bad {
        const char *file, *text, *logged;
      };
      // This text and the next must outlive the table below, which keeps only pointers into them.
      const std::string deep = testsupport::xml_nested(10000, false);
      // A mebibyte of blanks plus 15 bytes of tags, 1,048,591 bytes in all: well formed, so only
      // its size can make it fail.
      const std::string big = "<LWM2M>" + std::string(1024 * 1024, ' ') + "</LWM2M>";
      // The expected text carries the line where the parser stopped as well as the code: the wrong
      // end tag and the late declaration both follow a line break, hence ":2:", while the faults
      // in one-line files give ":1:".
      const std::vector<Bad> bad = {
          {"unclosed.xml", "<LWM2M><Object>", "XML/unclosed.xml:1: An error was found (UNEXPECTED_END_OF_FILE(-4))"},
          {"mismatch.xml", "<LWM2M>\n<Object></Objects>", "XML/mismatch.xml:2: An error was found (UNEXPECTED_NODE_END(-6))"},
          {"text.xml", "junk<LWM2M/>", "XML/text.xml:1: An error was found (TEXT_OUTSIDE_NODE(-5))"},
          {"pi.xml", "<LWM2M/>\n<?xml version=\"1.0\"?>", "XML/pi.xml:2: An error was found (SYNTAX(-3))"},
          {"deep.xml", deep.c_str(), "elements nested deeper than"},
          {"big.xml", big.c_str(), "over the"},
      };
      std::string listed = "33300.xml\n";
      agenttest::put_file("/XML/33300.xml", xml_description(xml_test_object("33300")));
      for (const Bad &b : bad) {
        agenttest::put_file(std::string("/XML/") + b.file, b.text);
        listed += std::string(b.file) + "\n";
      }
      agenttest::put_file("/XML/33301.xml", xml_description(xml_test_object("33301")));
      agenttest::put_file("/XML/33302.xml", xml_description(xml_test_object("33302")));
      // 33301 is listed after all the faulty files, so its definition also proves that a fault
      // does not end the walk through the list. 33302 is in the folder but not on the list.
      agenttest::put_file("/XML/white_listed", listed + "33301.xml  \r\nmissing.xml\n../lwm2m/VRK/DEF/1_0\n");

      // Agent 1 goes first, while nothing is defined yet; after agent 0's load, finding 33300
      // would say nothing about who had read it.
      EXPECT_EQ(0, ostrel_lwm2m_load_custom_objects(1, a.client, nullptr));
      EXPECT_FALSE(a.defined(33300)) << "only the maker's agent reads the XML folders";
      // The load answers 0 although many of the listed files fail: a bad description is logged and
      // skipped, not returned as an error.
      EXPECT_EQ(0, ostrel_lwm2m_load_custom_objects(0, a.client, nullptr));
      for (const Bad &b : bad) {
        // Each fault leaves two lines, one from the parser with place and code, and one from the
        // loader that names the file.
        EXPECT_TRUE(trace.has(b.logged)) << b.file;
        EXPECT_TRUE(trace.has(std::string("Failed to parse XML file ") + b.file + ".")) << b.file;
      }
      EXPECT_TRUE(trace.has("Failed to setup info from missing.xml."));
      EXPECT_TRUE(trace.has("Failed to setup info from ../lwm2m/VRK/DEF/1_0.")) << "a name that leaves the folder";
      EXPECT_TRUE(a.defined(33300));
      EXPECT_TRUE(a.defined(33301)) << "trailing blanks of a line are dropped";
      EXPECT_FALSE(a.defined(33302)) << "not named in white_listed";
      // The answer 0 means ready. The test of dynamic objects expects a nonzero answer for
      // built-in object 1.
      EXPECT_EQ(0, ostrel_lwm2m_static_is_object_ready(a.client, 33300));
      const Lwm2mResourceDefinition *exec = a.resource(33300, 3);
      ASSERT_NE(nullptr, exec);
      EXPECT_EQ(KiriResourceType_None, exec->type) << "a resource without a type is executable";
      EXPECT_EQ(LWM2M_OP_EXECUTE, exec->operations);
      EXPECT_EQ(KiriResourceType_Float, a.resource(33300, 2)->type);

      // Again: the definitions stay, the same resources are accepted; a
      // description whose resource changed type fails with the resource line.
      trace.clear();
      // Only resource 1 changes, from Integer to String. Resource 0 is described as before and
      // must pass without a line of its own.
      testsupport::XmlObject changed = xml_test_object("33300");
      changed.items[1].type = "String";
      agenttest::put_file("/XML/33300.xml", xml_description(changed));
      EXPECT_EQ(0, ostrel_lwm2m_load_custom_objects(0, a.client, nullptr));
      EXPECT_TRUE(trace.has("Failed to define XML object resource 1 of object 33300."));
      EXPECT_FALSE(trace.has("resource 0 of object 33300"));
      // The first definition wins: the refused description has not altered the registry.
      EXPECT_EQ(KiriResourceType_Integer, a.resource(33300, 1)->type);

      // Without white_listed every regular file is tried: a stray one is
      // logged, a folder is passed over, 33302 is defined.
      trace.clear();
      efs_unlink("/XML/white_listed");
      // A scan would try these files as well, so they are removed to leave stray.txt as the one
      // file that cannot be parsed.
      for (const Bad &b : bad) efs_unlink((std::string("/XML/") + b.file).c_str());
      agenttest::put_file("/XML/stray.txt", "not xml");
      efs_mkdir("/XML/sub", 0777);
      EXPECT_EQ(0, ostrel_lwm2m_load_custom_objects(0, a.client, nullptr));
      EXPECT_TRUE(a.defined(33302));
      EXPECT_TRUE(trace.has("Failed to parse XML file stray.txt."));
      EXPECT_TRUE(trace.has("Failed to setup info from stray.txt."));
      // This looks for the three letters in any line traced since the last clear, so the folder
      // must not be mentioned even as something skipped.
      EXPECT_FALSE(trace.has("sub"));

      // The common and carrier folders: under "lwm2m/" when agent paths
      // start there, else at the top ("VRK/XML/").
      struct Folder {
        uint32_t root;
        const char *dir, *id;
      };
      // Each folder gets an object id of its own, so a definition can only have come from the
      // folder under test. Files of earlier rounds stay where they are and do no harm.
      for (const Folder &f : {Folder{0, "/VRK/XML", "33310"}, Folder{1, "/lwm2m/XML", "33311"},
                              Folder{1, "/lwm2m/VRK/XML", "33312"}}) {
        ostrel_lwm2m_utils_set_lwm2m_root(f.root);
        ostrel_lwm2m_utils_files_mkdir_path((std::string(f.dir) + "/").c_str());
        agenttest::put_file(std::string(f.dir) + "/" + f.id + ".xml", xml_description(xml_test_object(f.id)));
        EXPECT_EQ(0, ostrel_lwm2m_load_custom_objects(0, a.client, nullptr)) << f.dir;
        EXPECT_TRUE(a.defined(uint16_t(std::stoi(f.id)))) << f.dir;
      }
      // The root is set without naming a client and would outlast the loop, so it is put back
      // before the steps that follow.
      ostrel_lwm2m_utils_set_lwm2m_root(0);

      // A failed instance file on the list is tried again and logged.
      Lwm2mList failed;
      Lwm2mList_Init(&failed);
      ASSERT_EQ(0, ostrel_lwm2m_path_list_add(&failed, "/lwm2m/VRK/CUR/33300_0"));
      // Texts that name no file are not added.
      const std::string longest(112, 'p'), too_long(113, 'p');
      // A refused text answers 1 and adds nothing. The length limit is checked from both sides:
      // 113 characters are refused here, while 112 are accepted below, which with the first path
      // makes the count of 2.
      for (const char *p : {static_cast<const char *>(nullptr), ".", "..", too_long.c_str()})
        EXPECT_EQ(1, ostrel_lwm2m_path_list_add(&failed, p)) << (p ? p : "null");
      EXPECT_EQ(1, ostrel_lwm2m_path_list_add(nullptr, "/a"));
      ASSERT_EQ(0, ostrel_lwm2m_path_list_add(&failed, longest.c_str()));
      EXPECT_EQ(2, Lwm2mList_Count(&failed));
      // New entries go to the tail, which the list head reaches through prev. The cast holds only
      // while the link is the first member of Lwm2mFailedFile.
      EXPECT_EQ(longest, reinterpret_cast<const Lwm2mFailedFile *>(failed.prev)->path);
      // Agent 1 reads no XML folders, so the -1 can come only from the list. Nothing in this test
      // wrote the instance file it names.
      EXPECT_EQ(-1, ostrel_lwm2m_load_custom_objects(1, a.client, &failed));
      EXPECT_TRUE(trace.has("Failed to load values from /lwm2m/VRK/CUR/33300_0."));
      Lwm2mCore_FreeFailedFiles(&failed);
    });
  }));
}

// The stages follow an object's life: definition, resources, an instance, its values, deletion.
// Each uses what the one before left, above all object 33402, and the trace is not cleared, so
// every expected message has its own wording.
TEST(AgentCustomObjects, DynamicObjectsKeepTheirBoundsAndServeTheirValues) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      Agent a;
      agenttest::TraceLines trace;
      KiriStaticClient *c = a.client;
      // The object: ids, names, the hidden range, the instance bounds.
      EXPECT_EQ(-1, Ostrel_DynamicObject_Define(c, nullptr));
      // The fields are the object id, the name, and the minimum and maximum number of instances.
      // The id 65535 is refused here, as it is for a resource further down.
      Ostrel_DynamicObjectDesc o = {65535, "X", 0, 1};
      EXPECT_EQ(-1, Ostrel_DynamicObject_Define(c, &o));
      o = {33400, "", 0, 1};
      EXPECT_EQ(-1, Ostrel_DynamicObject_Define(c, &o));
      c->hideObjectRange = 1;
      // The same description is tried twice, refused with -3 while the range is hidden and
      // accepted once it is not, so the flag alone makes the difference.
      o = {33210, "Hidden", 0, 1};
      EXPECT_EQ(-3, Ostrel_DynamicObject_Define(c, &o));
      EXPECT_TRUE(trace.has("Hide obj in range: skip dynamic object"));
      c->hideObjectRange = 0;
      EXPECT_EQ(0, Ostrel_DynamicObject_Define(c, &o));
      // A minimum of 5 with a maximum of 0 is not refused; both bounds are brought to 1.
      o = {33401, "Clamped", 5, 0};
      ASSERT_EQ(0, Ostrel_DynamicObject_Define(c, &o));
      const Lwm2mObjectDefinition *d = Lwm2mDefinition_LookupObject(Lwm2mDefinition_GetRegistry(a.context), 33401);
      ASSERT_NE(nullptr, d);
      EXPECT_EQ(1, d->minimumInstances);
      EXPECT_EQ(1, d->maximumInstances);
      // The maximum is capped at 100, so a request for 500 succeeds with fewer instances than
      // asked.
      o = {33402, "Many", 0, 500};
      ASSERT_EQ(0, Ostrel_DynamicObject_Define(c, &o));
      EXPECT_EQ(100, Lwm2mDefinition_LookupObject(Lwm2mDefinition_GetRegistry(a.context), 33402)->maximumInstances);
      o = {1, "Server", 0, 1};
      // The 0 does not mean that object 1 became a dynamic object, which is why the next check
      // expects it not to be ready. Adding a resource to it or creating an instance through this
      // interface fails below.
      EXPECT_EQ(0, Ostrel_DynamicObject_Define(c, &o)) << "a built-in object is left alone";
      EXPECT_NE(0, ostrel_lwm2m_static_is_object_ready(c, 1));

      // Resources: bounds, the same id again, another type, a built-in object.
      struct Res {
        Ostrel_DynamicResourceDesc r;
        int32_t answer;
        uint16_t maximum;  // defined maximum, 0: not checked
      };
      // The rows run in order and depend on it: resource 1 is defined as an Integer first, then
      // repeated with the same type, which is accepted, and then as a String, which gives -2. Bad
      // descriptions give -1. In the first row a maximum of 40 is cut to 10.
      const std::vector<Res> res = {
          {{33402, 0, KiriResourceType_String, LWM2M_OP_READ_WRITE, "Text", 1, 40}, 0, 10},
          {{33402, 1, KiriResourceType_Integer, LWM2M_OP_READ_WRITE, "Int", 5, 3}, 0, 3},
          {{33402, 2, KiriResourceType_Float, LWM2M_OP_READ_WRITE, "Float", 1, 1}, 0, 1},
          {{33402, 3, KiriResourceType_Float, LWM2M_OP_READ, "Reading", 1, 1}, 0, 1},
          {{33402, 4, KiriResourceType_None, LWM2M_OP_EXECUTE, "Run", 1, 1}, 0, 1},
          {{33402, 5, KiriResourceType_Time, LWM2M_OP_READ_WRITE, "When", 1, 1}, 0, 1},
          {{33402, 1, KiriResourceType_Integer, LWM2M_OP_READ_WRITE, "Int", 1, 1}, 0, 0},
          {{33402, 1, KiriResourceType_String, LWM2M_OP_READ_WRITE, "Int", 1, 1}, -2, 0},
          {{33402, 6, KiriResourceType_Invalid, LWM2M_OP_READ, "Bad", 1, 1}, -1, 0},
          {{33402, 7, KiriResourceType_String, LWM2M_OP_READ, "", 1, 1}, -1, 0},
          {{33402, 65535, KiriResourceType_String, LWM2M_OP_READ, "Max", 1, 1}, -1, 0},
          {{1, 30, KiriResourceType_String, LWM2M_OP_READ, "Into a built-in object", 1, 1}, -1, 0},
      };
      for (const Res &r : res) {
        EXPECT_EQ(r.answer, ostrel_lwm2m_define_dynamic_resource(c, &r.r)) << r.r.resourceId << " " << r.r.name;
        if (r.maximum) {
          // The resource is looked up without a null check, so a maximum may be given only in rows
          // whose definition succeeds.
          EXPECT_EQ(r.maximum, a.resource(33402, r.r.resourceId)->maximumInstances) << r.r.name;
        }
      }
      EXPECT_EQ(nullptr, a.resource(1, 30));
      // Resource 1 asked for at least 5 and at most 3. The maximum stays 3 and the minimum becomes
      // 1; it is not lowered to the maximum.
      EXPECT_EQ(1, a.resource(33402, 1)->minimumInstances);

      // An instance: every resource announced to the core.
      EXPECT_EQ(-2, Ostrel_DynamicObject_CreateInstance(c, 1, 0)) << "not a dynamic object";
      ASSERT_EQ(0, Ostrel_DynamicObject_CreateInstance(c, 33402, 0));
      // The check is made for the resource as a whole, with -1 in place of a resource instance,
      // and covers the read-only resource 3 and the executable 4 too.
      for (uint16_t r = 0; r <= 5; r++) EXPECT_TRUE(Lwm2mCore_EntityExists(a.context, 33402, 0, r, -1)) << r;

      // The pointer and length go in and out: a write passes its bytes through them, and a read
      // has them replaced by the value's. The bytes are copied out at once, and only on a content
      // answer, so a failed read leaves the caller's vector unchanged. The input is taken by value
      // because the handler wants a writable pointer.
      auto handler = [&](int32_t op, int32_t r, int32_t ri, std::vector<uint8_t> in, std::vector<uint8_t> *out) {
        uint8_t *p = in.data();
        int32_t n = int32_t(in.size());
        bool changed = false;
        const int32_t code = Ostrel_DynamicObject_Handler(c, op, 33402, 0, r, ri, &p, &n, &changed);
        if (out && code == LWM2M_RESULT_CONTENT) out->assign(p, p + n);
        return code;
      };
      // The bytes are the value's own memory in the machine's order, and the argument's type sets
      // the width: 4 for an int32_t or a float, 8 for an int64_t or a double. The casts at the
      // calls therefore matter.
      auto bytes = [](const auto &v) {
        std::vector<uint8_t> b(sizeof v);
        std::memcpy(b.data(), &v, sizeof v);
        return b;
      };
      std::vector<uint8_t> got;
      EXPECT_EQ(LWM2M_RESULT_CONTENT, handler(KIRI_OP_READ, 0, 0, {}, &got));
      EXPECT_TRUE(got.empty()) << "a new string is empty";
      EXPECT_EQ(LWM2M_RESULT_CHANGED, handler(KIRI_OP_WRITE, 0, 9, {'h', 'i'}, nullptr)) << "instance 9 of 10";
      EXPECT_EQ(LWM2M_RESULT_CONTENT, handler(KIRI_OP_READ, 0, 9, {}, &got));
      EXPECT_EQ(std::vector<uint8_t>({'h', 'i'}), got);
      EXPECT_EQ(LWM2M_RESULT_INTERNAL, handler(KIRI_OP_READ, 0, 10, {}, &got)) << "past ten instances";
      EXPECT_EQ(LWM2M_RESULT_INTERNAL, handler(KIRI_OP_WRITE, 0, 0, std::vector<uint8_t>(256, 'x'), nullptr));
      EXPECT_EQ(LWM2M_RESULT_INTERNAL, handler(KIRI_OP_WRITE, 1, 0, {1, 2}, nullptr));
      EXPECT_TRUE(trace.has("Wrong integer byte size: 2"));
      EXPECT_EQ(LWM2M_RESULT_CHANGED, handler(KIRI_OP_WRITE, 1, 0, bytes(int32_t(-7)), nullptr));
      EXPECT_EQ(LWM2M_RESULT_CONTENT, handler(KIRI_OP_READ, 1, 0, {}, &got));
      EXPECT_EQ(bytes(int64_t(-7)), got) << "four bytes widened with their sign";
      // A float goes in as 4 bytes and comes back as an 8-byte double. Both 1.5 and the 2.25 used
      // below are exact in binary, so comparing bytes is reliable.
      EXPECT_EQ(LWM2M_RESULT_CHANGED, handler(KIRI_OP_WRITE, 2, 0, bytes(1.5f), nullptr));
      EXPECT_EQ(LWM2M_RESULT_CONTENT, handler(KIRI_OP_READ, 2, 0, {}, &got));
      EXPECT_EQ(bytes(1.5), got);
      // Four bytes are accepted for an Integer resource but not for Time, which does not widen
      // them.
      EXPECT_EQ(LWM2M_RESULT_INTERNAL, handler(KIRI_OP_WRITE, 5, 0, bytes(int32_t(1)), nullptr));
      EXPECT_TRUE(trace.has("Wrong Time byte size: 4"));

      // The read-only resource reads what the application put.
      const LwM2MUri reading = {33402, 0, 3, 0};
      // The vector of bytes is gone at the end of this statement, so the read that follows can
      // succeed only if the call kept the value itself.
      EXPECT_EQ(0, ostrel_lwm2m_set_custom(&reading, bytes(2.25).data(), 8));
      EXPECT_EQ(LWM2M_RESULT_CONTENT, handler(KIRI_OP_READ, 3, 0, {}, &got));
      EXPECT_EQ(bytes(2.25), got);

      // Execute: one message of kind 2 with the four ids to the agent.
      EXPECT_EQ(LWM2M_RESULT_INTERNAL, handler(KIRI_OP_EXECUTE, 4, 0, {}, nullptr)) << "no state machine to tell";
      int sm = 0;
      // Only a non-null address is needed to let the execute through. It points at a plain int, so
      // nothing may use it as a real state machine, and it is withdrawn as soon as the message is
      // queued.
      ASSERT_EQ(0, setTaskStateMachine(&sm));
      EXPECT_EQ(LWM2M_RESULT_SUCCESS, handler(KIRI_OP_EXECUTE, 4, 0, {}, nullptr));
      setTaskStateMachine(nullptr);
      uint32_t id = 0;
      void *payload = nullptr;
      // The payload now belongs to the test. It is passed on to the state machine below and freed
      // only after the application's copy has been compared.
      ASSERT_EQ(0, ostrel_lwm2m_primitive_receive(0, &id, &payload));
      EXPECT_EQ(uint32_t(INFO_IND), id);
      const auto *m = static_cast<const Ostrel_DynamicExecuteMsg *>(payload);
      EXPECT_EQ(OSTREL_DYNAMIC_EXECUTE_KIND, m->kind);
      EXPECT_EQ(33402u, m->objectId);
      EXPECT_EQ(0u, m->instanceId);
      EXPECT_EQ(4u, m->resourceId);
      EXPECT_EQ(0u, m->resourceInstanceId);
      // The application hears the path in 16-bit levels.
      LwM2MStateMachine record{};
      record.state = LWM2M_SM_ACTIVE;
      record.client = c;
      ymra_lwm2m_handle *h = nullptr;
      // This call answers 1 on success, unlike the neighbouring ones, which answer 0.
      ASSERT_EQ(1, ymra_lwm2m_init(&h, hear, 0));
      // The comparison follows directly, so the application's callback has to run inside this
      // call.
      ostrel_lwm2m_sm_send_event(&record, SM_EVT_INFO, 0, payload);
      // The first value is the number of levels, 4, followed by object 33402, instance 0, resource
      // 4 and resource instance 0: five 16-bit values, hence the 10 bytes compared.
      const uint16_t path[5] = {4, 33402, 0, 4, 0};
      EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(path), reinterpret_cast<const uint8_t *>(path) + 10),
                g_executed);
      ymra_lwm2m_deinit(h);
      ymra_os_free(payload);

      EXPECT_EQ(LWM2M_RESULT_INTERNAL, handler(9, 0, 0, {}, nullptr)) << "an unknown operation";
      // Deleting concerns the whole instance, so resource and resource instance are passed as -1.
      EXPECT_EQ(LWM2M_RESULT_DELETED, handler(KIRI_OP_DELETE_INSTANCE, -1, -1, {}, nullptr));
      EXPECT_EQ(LWM2M_RESULT_INTERNAL, handler(KIRI_OP_READ, 0, 0, {}, &got)) << "its records went with it";
    });
  }));
}

}  // namespace

namespace {

// At activation the Firmware Update object gets the agent's glue as the
// one it asks before a download: under firmware-update mode 1 the host is
// rung and the download waits for its acknowledgement.
TEST(AgentActivation, FirmwareUpdateObjectAsksTheAgentBeforeADownload) {
  // The same refresh is tried without and then with the agent's hook, so the ring and the changed
  // status can be put down to the hook alone.
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      Agent a;
      LwM2MAppConfig &cfg = agenttest::as_agent0();
      agenttest::TraceLines trace;
      // This runs before the object is defined on purpose; activation must not fail for a client
      // without firmware update.
      EXPECT_EQ(0, ostrel_lwm2m_agent_fota_hook(a.client)) << "no Firmware Update object: nothing to hand";
      Ostrel_FirmwareObject_Define(a.client);
      ASSERT_EQ(0, Ostrel_FirmwareObject_CreateInstance(a.client));
      // With a null controller the object has nobody to ask, which is the starting point the first
      // refreshes need.
      ASSERT_EQ(0, Ostrel_FirmwareObject_SetController(a.client, nullptr));
      const uint32_t mode1[3] = {0, 1, 0};
      ASSERT_EQ(0, ostrel_lwm2m_fota_store_config(mode1));
      setNetAttached(1);
      Ostrel_FirmwareObjectData *fw = Ostrel_FirmwareObject_GetInstance(a.client);
      // The path written is 5/0/1, the Package URI of the Firmware Update object. The length
      // leaves out the terminator, and the const_cast only satisfies the handler's writable
      // pointer type.
      auto write_uri = [&](const char *uri) {
        uint8_t *v = reinterpret_cast<uint8_t *>(const_cast<char *>(uri));
        int32_t n = int32_t(std::strlen(uri));
        bool changed = false;
        return Ostrel_FirmwareObject_Handler(a.client, KIRI_OP_WRITE, 5, 0, 1, 0, &v, &n, &changed);
      };
      // Two refreshes: the new URI resets the object to downloading, the
      // next asks before the download.
      ASSERT_EQ(204, write_uri("http://h/p"));
      ASSERT_EQ(0, Ostrel_FirmwareObject_Refresh(fw));
      ASSERT_EQ(0, Ostrel_FirmwareObject_Refresh(fw));
      EXPECT_FALSE(trace.has("#LWM2MFOTARING")) << "without the hook nobody is asked";
      EXPECT_EQ(0u, cfg.fotaDetails.smStatus);

      ASSERT_EQ(0, ostrel_lwm2m_agent_fota_hook(a.client));
      // The object has not started its download, so one more refresh reaches the question again
      // and this time finds the agent there to ask.
      ASSERT_EQ(0, Ostrel_FirmwareObject_Refresh(fw));
      EXPECT_TRUE(trace.has("URC sent: #LWM2MFOTARING: 0,\"DOWNLOAD\""));
      EXPECT_EQ(2u, cfg.fotaDetails.intStatus) << "the download waits for the acknowledgement";
      EXPECT_EQ(1u, cfg.fotaDetails.smStatus);
      Ostrel_FirmwareObjectView v{};
      ASSERT_EQ(0, Ostrel_FirmwareObject_View(a.client, &v));
      // State 1 is Downloading in the Firmware Update object. The object already reports it
      // although the transfer itself is held back, so the phase has to be checked as well.
      EXPECT_EQ(1, v.state);
      EXPECT_EQ(0, v.downloadPhase) << "no download started";
      // The network flag and agent 0's configuration are set outside the local objects, so the
      // test puts them back itself.
      setNetAttached(0);
      setTaskAppConfig(0, nullptr);
    });
  }));
}

}  // namespace
