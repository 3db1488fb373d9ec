// The connection persistence on the booted image's file system: files
// read into lists (a table of files and what survives of them), records
// merged and the files rewritten (exact text out), the sealed DTLS master
// secret, paths and bad arguments, and what a failed rewrite leaves.
#include <cstring>
#include <string>
#include <vector>

#include "agent_harness.h"
#include "ostrel_conn_persistency.h"
#include "ostrel_lwm2m_init.h"

namespace {

using agenttest::get_file;
using agenttest::put_file;

// Ends in a slash because path appends the bare file name; on_agent creates the same folder.
constexpr char kDir[] = "lwm2m/VRK/config/";
std::string path(const char *name) { return std::string(kDir) + name; }
// The index is the feature number passed to the persistence calls, 0 to 4, and is not checked.
const char *file_of(uint32_t feature) {
  static const char *const names[] = {"srv_cfg", "obs_cfg", "attr_cfg", "obsQueue_cfg", "coap_cfg"};
  return names[feature];
}

// Runs body on an agent task of agent 0 with the configuration folder.
void on_agent(const std::function<void()> &body) {
  EXPECT_EQ(0, agenttest::boot([&] {
    agenttest::on_task([&] {
      // An ASSERT returns from the lambda it stands in, so if the task cannot be bound to agent 0
      // the body does not run and the test is marked failed.
      ASSERT_EQ(0, setTaskAgentId(0, 0));
      agenttest::mkdirs("lwm2m/VRK/config");
      body();
    });
  }));
}

// Upper case with the high half first, as the files are written: "/" is 0x2F and gives "2F". The
// unsigned loop variable keeps bytes from 0x80 up from becoming negative indexes.
std::string hex(const std::string &bytes) {
  static const char *d = "0123456789ABCDEF";
  std::string h;
  for (unsigned char c : bytes) h += std::string{d[c >> 4], d[c & 15]};
  return h;
}

// Borrows the string's bytes without copying them, so the string has to outlive the record; pass a
// named string, not a temporary.
LwM2MGenericData data(const std::string &s) {
  return {uint32_t(s.size()), reinterpret_cast<uint8_t *>(const_cast<char *>(s.data()))};
}
// Copies by length, so zero bytes inside a value survive the comparison.
std::string text(const LwM2MGenericData &d) { return std::string(reinterpret_cast<const char *>(d.data), d.size); }

// The cast holds as long as the link is the first member of E. The pointers are good until the
// list is reset.
template <typename E> std::vector<E *> elements(Lwm2mList &list) {
  std::vector<E *> out;
  for (Lwm2mList *p = list.next; p != &list; p = p->next) out.push_back(reinterpret_cast<E *>(p));
  return out;
}

// Loads a file laid in as given: the list, the result and the count of
// lines that did not decode.
struct Loaded {
  // The file is put in place before the load, so the constructor covers a whole read and the test
  // looks at rc, failed and list afterwards.
  Loaded(uint32_t f, const std::string &content) : feature(f) {
    Lwm2mList_Init(&list);
    put_file(path(file_of(f)), content);
    rc = ostrel_conn_persistency_load_cfg(0, f, &list, &failed);
  }
  // Releases the elements at the end of the scope, which lets one test load several files in turn.
  ~Loaded() { ostrel_conn_persistency_reset_cfg_info(feature, &list); }
  uint32_t feature;
  // The list is circular through this member, so its nodes point into this object; a Loaded must
  // stay where it was built and not be copied.
  Lwm2mList list;
  // Starting values that no expectation here uses, so a result the load did not write shows up as
  // a mismatch.
  int32_t rc = -99, failed = -99;
};

// ---- lines in -----------------------------------------------------------------------------
TEST(ConnPersistency, FilesReadBackAsTheirFeaturesSay) {
  on_agent([] {
    // Collects the trace of all cases, so the checks after the loop show that a message appeared
    // but not which case caused it.
    agenttest::TraceLines t;
    // Elements and failed are counted apart. In the second case "6,1=4,2" is refused and "7=4,2"
    // is kept, giving 1 and 1. Lines ahead of the first header or under an unknown one are passed
    // over without counting as failed, which gives 0 and 0 for data before its header.
    struct Case {
      const char *what;
      uint32_t feature;
      std::string file;
      size_t elements;
      int32_t failed;
    } cases[] = {
        {"comments and headers only", 0, "; kept by the agent\r\n  ;indented\r\n\r\n[REGISTRATION_STATUS]\r\n[DTLS_INFO]\r\n", 0, 0},
        {"a \",\" before the \"=\"", 4, "[COAP_DEETS]\r\n6,1=4,2\r\n7=4,2\r\n", 1, 1},
        {"a \"_\" behind the \"=\"", 4, "[COAP_DEETS]\r\n6=4_2\r\n", 0, 1},
        {"lines ended by LF alone", 4, "[COAP_DEETS]\n6=4,2\n7=5,3\n", 2, 0},
        {"data before the first header", 4, "6=4,2\r\n[COAP_DEETS]\r\n", 0, 0},
        {"a header no section begins with", 4, "[NOPE]\r\n6=4,2\r\n[COAP_DEETS]\r\n7=4,2\r\n", 1, 0},
        {"a prefix of a section's name", 1, "[NOTIFY]\r\n1_3_0_13=1,AA,0,,0,1,2,0\r\n", 1, 0},
        {"a value that is no number", 4, "[COAP_DEETS]\r\n6=4x,2\r\n", 0, 1},
        {"nine values for eight", 0, "[REGISTRATION_STATUS]\r\n1=1,4,2F726431,0,0,0,0,-1,9\r\n", 0, 1},
        {"short server id 0", 0, "[REGISTRATION_STATUS]\r\n0=1,4,2F726431,0,0,0,0,-1\r\n", 0, 1},
        {"five keys in NOTIFY_DEETS", 1, "[NOTIFY_DEETS]\r\n1_3_0_13_0=1,AA,0,,0,1,2,0\r\n", 0, 1},
        {"the Security object", 1, "[NOTIFY_DEETS]\r\n1_0_0_1=1,AA,0,,0,1,2,0\r\n", 0, 1},
        {"a capture of 3000 bytes", 3, "[CAPTURE_DEETS]\r\n1_3_0_13_65535_1=3000," + std::string(6000, 'A') + ",0,0,0\r\n", 0, 1},
    };
    for (const Case &c : cases) {
      // Names the case in a failure message, as all cases share the same expectations.
      SCOPED_TRACE(c.what);
      Loaded l(c.feature, c.file);
      // Refused lines do not fail the load: it returns 0 in every case, and the damage shows in
      // the failed count alone.
      EXPECT_EQ(0, l.rc);
      EXPECT_EQ(c.failed, l.failed);
      // The list's count is cast so that both sides of the comparison are unsigned.
      EXPECT_EQ(c.elements, size_t(Lwm2mList_Count(&l.list)));
    }
    EXPECT_TRUE(t.has("Wrong syntax about key-value pairs"));
    // Comes from the registration line with nine values: 1 key and 8 values expected, 1 and 9
    // found.
    EXPECT_TRUE(t.has("mismatch - expected pair 1-8, got pair 1-9"));
    EXPECT_TRUE(t.has("invalid value detected"));
    EXPECT_TRUE(t.has("failed to decode section ID"));
  });
}

TEST(ConnPersistency, FieldsReadBackWithTheirLimits) {
  on_agent([] {
    {
      // A session id of 40 bytes is dropped; the randoms and the secret
      // (a file without the seal: 96 hexadecimal characters) stay.
      const std::string r32(32, '\x11'), m48(48, '\x22'), id40(40, '\x33');
      // After 168 and 0 come four pairs of byte count and hexadecimal text: client random, server
      // random, secret, session id. The session id's count of 40 is above the limit of 32, so its
      // text is not converted.
      Loaded l(0, "[DTLS_INFO]\r\n7=168,0,32," + hex(r32) + ",32," + hex(r32) + ",48," + hex(m48) + ",40," + hex(id40) +
                      ",192,100,200\r\n");
      // Stops the lambda when the list is empty, because the next line takes element 0.
      ASSERT_EQ(1, Lwm2mList_Count(&l.list));
      const ConnPersistenceSrvInfo &i = elements<ConnPersistenceSrvElement>(l.list)[0]->info;
      EXPECT_EQ(1, i.dtlsPresent);
      EXPECT_EQ(0u, i.dtls.sessionId.size);
      EXPECT_EQ(r32, text(i.dtls.clientRandom));
      // The 96 characters are no seal that opens, so this value has come through the plain
      // reading.
      EXPECT_EQ(m48, text(i.dtls.masterSecret));
      // The first value of the line goes to cipherSuite2 and the eleventh, 192, to cipherSuite1;
      // mixing up the two would show here.
      EXPECT_EQ(168, i.dtls.cipherSuite2);
      EXPECT_EQ(192u, i.dtls.cipherSuite1);
      EXPECT_EQ(200u, i.dtls.timeout);
    }
    {
      // ACK time-out 300 is kept as its low byte.
      Loaded l(4, "[COAP_DEETS]\r\n6=300,2\r\n");
      ASSERT_EQ(1, Lwm2mList_Count(&l.list));
      // 300 - 256 = 44.
      EXPECT_EQ(44, elements<ConnPersistenceCoapElement>(l.list)[0]->info.ackTimeout);
    }
    {
      // Any presence value but 0 is present.
      Loaded l(2, "[ATTRIBUTE_DEETS]\r\n1_3_0_13_65535=5,7,0,0,1.5,1,0.0,0,0.0,0\r\n");
      // Values come in pairs of number and presence: "5,7" sets pmin to 5 and its flag to 1, "0,0"
      // leaves pmax unset, and "1.5,1" sets gt.
      ASSERT_EQ(1, Lwm2mList_Count(&l.list));
      const ConnPersistenceAttrInfo &a = elements<ConnPersistenceAttrElement>(l.list)[0]->info;
      EXPECT_EQ(1, a.pminSet);
      EXPECT_EQ(5u, a.pmin);
      EXPECT_EQ(0, a.pmaxSet);
      EXPECT_EQ(1.5, a.gt);
    }
    {
      // A token of 128 bytes is read but not kept; an instance line before
      // its resource's line still makes the element and its value.
      const std::string tok(128, '\x44');
      Loaded l(1, "[NOTIFY_RESINST_DEETS]\r\n1_3_0_7_2=2,BEEF\r\n[NOTIFY_DEETS]\r\n1_3_0_7=128," + hex(tok) +
                      ",0,,99,5,6,11542\r\n");
      // Both lines name resource /3/0/7 of server 1, so they share one element although they stand
      // in different sections.
      ASSERT_EQ(1, Lwm2mList_Count(&l.list));
      ConnPersistenceObsInfo &o = elements<ConnPersistenceObsElement>(l.list)[0]->info;
      // The token is over the limit and the element stays without one; no placeholder is filled in
      // here, as it would be for a server registration.
      EXPECT_EQ(0u, o.token.size);
      EXPECT_EQ(5u, o.sequence);
      EXPECT_EQ(11542u, o.contentFormat);
      ASSERT_EQ(1, Lwm2mList_Count(&o.instances));
      const ConnPersistenceResInstance &in = *elements<ConnPersistenceResInstance>(o.instances)[0];
      EXPECT_EQ(2, in.resourceInstance);
      // "BEEF" with count 2 is two bytes, 0xBE and 0xEF.
      EXPECT_EQ("\xBE\xEF", text(in.value));
    }
  });
}

// ---- records in, lines out ----------------------------------------------------------------
// A registration record; the token text is a literal, which outlives it.
ConnPersistenceSrvInfo registration(uint16_t ssid, const char *token) {
  // An empty token text gives size 0, which the tests use to reach the rule for tokens outside 1
  // to 127 bytes.
  ConnPersistenceSrvInfo r{};
  r.shortServerId = ssid;
  r.regPresent = 1;
  r.reg.state = 1;
  r.reg.token = {uint32_t(std::strlen(token)), reinterpret_cast<uint8_t *>(const_cast<char *>(token))};
  r.reg.registrationTime = 1000;
  r.reg.value16 = -1;
  return r;
}

TEST(ConnPersistency, ServerRecordsMergeIntoTheFile) {
  on_agent([] {
    const std::string f = path("srv_cfg");
    ConnPersistenceSrvInfo a = registration(1, "/rd1"), b = registration(2, "/rd/2");
    // The arguments are task, feature, record, mode and an optional place for the count of failed
    // lines; mode 0 sets and mode 1 removes.
    ASSERT_EQ(0, ostrel_conn_persistency_update_cfg(0, 0, &a, 0, nullptr));
    ASSERT_EQ(0, ostrel_conn_persistency_update_cfg(0, 0, &b, 0, nullptr));
    // "/rd/2" is 5 bytes, 2F72642F32. The DTLS header is written even though no server has a
    // session.
    EXPECT_EQ("[REGISTRATION_STATUS]\r\n1=1,4,2F726431,1000,0,0,0,-1\r\n2=1,5,2F72642F32,1000,0,0,0,-1\r\n[DTLS_INFO]\r\n",
              get_file(f));
    // A count outside 1-127 keeps the stored token; a server without one
    // gets "/InVaLiD".
    ConnPersistenceSrvInfo keep = registration(1, ""), fresh = registration(3, "");
    keep.reg.state = 3;
    ASSERT_EQ(0, ostrel_conn_persistency_update_cfg(0, 0, &keep, 0, nullptr));
    ASSERT_EQ(0, ostrel_conn_persistency_update_cfg(0, 0, &fresh, 0, nullptr));
    const std::string merged = get_file(f);
    // The state has moved from 1 to 3 while the 4 bytes of "/rd1" are still there.
    EXPECT_NE(merged.find("\r\n1=3,4,2F726431,"), std::string::npos) << merged;
    EXPECT_NE(merged.find("\r\n3=1,8," + hex("/InVaLiD") + ","), std::string::npos) << merged;
    // Removing a server that is not there rewrites the rest untouched; a
    // server removed with its registration loses its DTLS line too.
    ConnPersistenceSrvInfo none = registration(9, "/x");
    ASSERT_EQ(0, ostrel_conn_persistency_update_cfg(0, 0, &none, 1, nullptr));
    // The whole text is compared, so the order of the servers has to survive the rewrite too.
    EXPECT_EQ(merged, get_file(f));
    const std::string m48(48, '\x5A');
    ConnPersistenceSrvInfo dtls{};
    dtls.shortServerId = 2;
    dtls.dtlsPresent = 1;
    dtls.dtls.masterSecret = data(m48);
    // Carries just the DTLS part, so the registration of server 2 stays in its own section.
    ASSERT_EQ(0, ostrel_conn_persistency_update_cfg(0, 0, &dtls, 0, nullptr));
    EXPECT_NE(get_file(f).find("[DTLS_INFO]\r\n2="), std::string::npos);
    // b has only its registration flag set, yet removal works on the whole element, so the session
    // goes as well.
    ASSERT_EQ(0, ostrel_conn_persistency_update_cfg(0, 0, &b, 1, nullptr));
    // The pattern would match a line of server 2 in either section.
    EXPECT_EQ(std::string::npos, get_file(f).find("\r\n2=")) << get_file(f);
    // The file's text begins with a section header, so a leftover side file would contain a
    // bracket; an absent one reads as "<missing>", which has none.
    EXPECT_EQ(std::string::npos, get_file(f + ".new").find("[")) << "no side file left";
  });
}

TEST(ConnPersistency, TheMasterSecretIsSealedWithAFreshNonceAndReadBack) {
  on_agent([] {
    agenttest::TraceLines t;
    const std::string m48 = "master-secret-0123456789-abcdefghijklmnopqrstuvw", id = "session-id-1234";
    // The secret must be exactly 48 bytes, since the text ",48," is searched for below and a
    // longer one would be refused on reading.
    ASSERT_EQ(48u, m48.size());
    ConnPersistenceSrvInfo r{};
    r.shortServerId = 1;
    r.dtlsPresent = 1;
    r.dtls.masterSecret = data(m48);
    r.dtls.sessionId = data(id);
    ASSERT_EQ(0, ostrel_conn_persistency_update_cfg(0, 0, &r, 0, nullptr));
    const std::string first = get_file(path("srv_cfg"));
    // The same record is written again so that sealing is the one thing that can make the two
    // files differ.
    ASSERT_EQ(0, ostrel_conn_persistency_update_cfg(0, 0, &r, 0, nullptr));
    const std::string second = get_file(path("srv_cfg"));
    for (const std::string &file : {first, second}) {
      // Searches for the upper-case form, which is how the files write bytes; the next check
      // covers the raw text.
      EXPECT_EQ(std::string::npos, file.find(hex(m48))) << "the secret in the clear: " << file;
      EXPECT_EQ(std::string::npos, file.find(m48));
      EXPECT_NE(std::string::npos, file.find(",48,01")) << "its length, then the sealed form: " << file;
    }
    EXPECT_NE(first, second) << "a fresh nonce for every write";
    // Covers the messages of both writes above, as the trace has been collected since the start of
    // the test.
    EXPECT_FALSE(t.has(hex(m48))) << "not traced";
    Lwm2mList list;
    Lwm2mList_Init(&list);
    ASSERT_EQ(0, ostrel_conn_persistency_load_cfg(0, 0, &list, nullptr));
    ASSERT_EQ(1, Lwm2mList_Count(&list));
    const ConnPersistenceSrvInfo &back = elements<ConnPersistenceSrvElement>(list)[0]->info;
    EXPECT_EQ(m48, text(back.dtls.masterSecret));
    EXPECT_EQ(id, text(back.dtls.sessionId));
    // The list is loaded into again further down, so its elements are released first.
    ostrel_conn_persistency_reset_cfg_info(0, &list);

    // A file written without the seal is read, and sealed at the next rewrite.
    put_file(path("srv_cfg"), "[DTLS_INFO]\r\n1=0,0,0,,0,,48," + hex(m48) + ",0,,0,0,0\r\n");
    ConnPersistenceSrvInfo other = registration(2, "/rd/2");
    // The update concerns server 2, but the whole file is read and written again, and that is what
    // seals the secret of server 1.
    ASSERT_EQ(0, ostrel_conn_persistency_update_cfg(0, 0, &other, 0, nullptr));
    EXPECT_EQ(std::string::npos, get_file(path("srv_cfg")).find(hex(m48))) << get_file(path("srv_cfg"));
    ASSERT_EQ(0, ostrel_conn_persistency_load_cfg(0, 0, &list, nullptr));
    // The list holds servers 1 and 2 by now, so the one with the secret is picked by its id.
    for (ConnPersistenceSrvElement *e : elements<ConnPersistenceSrvElement>(list))
      if (e->info.shortServerId == 1) {
        EXPECT_EQ(m48, text(e->info.dtls.masterSecret));
      }
    ostrel_conn_persistency_reset_cfg_info(0, &list);
  });
}

TEST(ConnPersistency, ObservationsAttributesCapturesAndBearersMerge) {
  on_agent([] {
    // Removing every observation of server 101 leaves those of 102.
    auto obs = [](uint16_t ssid, uint16_t resource) {
      ConnPersistenceObsInfo o{};
      Lwm2mList_Init(&o.instances);
      o.shortServerId = ssid;
      // With the resource instance unset, the path is /3/0/ and the resource, which gives keys
      // such as 102_3_0_13.
      o.uri = {3, 0, resource, LWM2M_URI_UNSET};
      return o;
    };
    const std::string token = "\x01\x02";
    ConnPersistenceObsInfo a = obs(101, 13), b = obs(101, 14), c = obs(102, 13);
    for (ConnPersistenceObsInfo *o : {&a, &b, &c}) {
      o->token = data(token);
      // One update per record, so the file has to gather all three through merging.
      ASSERT_EQ(0, ostrel_conn_persistency_update_cfg(0, 1, o, 0, nullptr));
    }
    ConnPersistenceObsInfo all = obs(101, 0);
    // With all four path parts unset, the record stands for every observation of its server; such
    // a path works for removal, and a set with it is refused below.
    all.uri = {LWM2M_URI_UNSET, LWM2M_URI_UNSET, LWM2M_URI_UNSET, LWM2M_URI_UNSET};
    ASSERT_EQ(0, ostrel_conn_persistency_update_cfg(0, 1, &all, 1, nullptr));
    // The header of the instance section is written although it has no lines.
    EXPECT_EQ("[NOTIFY_DEETS]\r\n102_3_0_13=2,0102,0,,0,0,0,0\r\n[NOTIFY_RESINST_DEETS]\r\n", get_file(path("obs_cfg")));
    EXPECT_EQ(-2, ostrel_conn_persistency_update_cfg(0, 1, &all, 0, nullptr)) << "no set for every path";

    // Attributes on /3/0/13 and then /3/0/13/1 of one server: one element.
    ConnPersistenceAttrInfo at{};
    at.shortServerId = 1;
    at.uri = {3, 0, 13, LWM2M_URI_UNSET};
    at.pmin = 5;
    at.pminSet = 1;
    ASSERT_EQ(0, ostrel_conn_persistency_update_cfg(0, 2, &at, 0, nullptr));
    // The second update names an instance below the same resource. The file ends up with one line
    // under the longer key and none under 1_3_0_13.
    at.uri.resourceInstance = 1;
    at.pmax = 60;
    at.pmaxSet = 2;  // written as 1: only exactly 1 counts
    ASSERT_EQ(0, ostrel_conn_persistency_update_cfg(0, 2, &at, 0, nullptr));
    // pmin 5 is followed by 1, pmax 60 by 0: on writing, a flag of 2 does not count as present,
    // whereas on reading any value but 0 does.
    EXPECT_EQ("[ATTRIBUTE_DEETS]\r\n1_3_0_13_1=5,1,60,0,0.000000,0,0.000000,0,0.000000,0\r\n", get_file(path("attr_cfg")));

    // A capture of 3000 bytes is left out beside another; alone, the
    // section fails and the rewrite removes the file.
    const std::string big(3000, 'x'), small = "ok";
    // Points at the bytes of small, so the string has to live until the updates are done.
    LwM2MObsQueueSeqInfo s1 = {uint32_t(small.size()), reinterpret_cast<const uint8_t *>(small.data()), 7, 123, 9, 1};
    LwM2MObsQueueSeqInfo s2 = {uint32_t(big.size()), reinterpret_cast<const uint8_t *>(big.data()), 7, 124, 10, 2};
    ConnPersistenceObsQueueRecord q1 = {{1, {3, 0, 13, LWM2M_URI_UNSET}}, &s1}, q2 = {{1, {3, 0, 13, LWM2M_URI_UNSET}}, &s2};
    int32_t failed = -1;
    ASSERT_EQ(0, ostrel_conn_persistency_update_cfg(0, 3, &q1, 0, &failed));
    ASSERT_EQ(0, ostrel_conn_persistency_update_cfg(0, 3, &q2, 0, &failed));
    // The large capture is the one failed line. The update still returns 0 because the small one
    // could be written.
    EXPECT_EQ(1, failed);
    // "ok" is 2 bytes, 6F6B. The unset resource instance appears as 65535, and the last key is the
    // capture's own number, 1.
    EXPECT_EQ("[CAPTURE_DEETS]\r\n1_3_0_13_65535_1=2,6F6B,7,123,9\r\n", get_file(path("obsQueue_cfg")));
    // Clears the stored captures so that the large one is alone in its section for the next
    // update.
    ASSERT_EQ(0, ostrel_conn_persistency_reset_cfg(0, 3));
    EXPECT_EQ(-1, ostrel_conn_persistency_update_cfg(0, 3, &q2, 0, &failed));
    // "<missing>" is what get_file returns for a file that does not exist; the side file must be
    // gone as well.
    EXPECT_EQ("<missing>", get_file(path("obsQueue_cfg")));
    EXPECT_EQ("<missing>", get_file(path("obsQueue_cfg.new")));

    // Bearers: one line each, a removal drops one.
    ConnPersistenceCoapInfo b6 = {6, 2, 4}, b7 = {7, 3, 5};
    ASSERT_EQ(0, ostrel_conn_persistency_update_cfg(0, 4, &b6, 0, nullptr));
    ASSERT_EQ(0, ostrel_conn_persistency_update_cfg(0, 4, &b7, 0, nullptr));
    ASSERT_EQ(0, ostrel_conn_persistency_update_cfg(0, 4, &b6, 1, nullptr));
    // The bearer's number is the key, so removing 6 leaves the line of 7 as it was.
    EXPECT_EQ("[COAP_DEETS]\r\n7=3,5\r\n", get_file(path("coap_cfg")));
  });
}

// ---- paths and arguments ------------------------------------------------------------------
TEST(ConnPersistency, PathsTasksAndFeaturesAreChecked) {
  on_agent([] {
    // Larger than the path limit of 56 bytes, so the room passed in the first call is not what
    // decides.
    char out[113];
    ASSERT_EQ(0, ostrel_conn_persistency_get_cfg_filename(0, 3, out, sizeof out));
    EXPECT_STREQ("lwm2m/VRK/config/obsQueue_cfg", out);
    // 17 characters of folder and 12 of file name; with the terminator the path needs 30 bytes,
    // which the next two calls probe from both sides.
    EXPECT_EQ(29u, std::strlen(out));
    // The whole path must fit its caller's room and 56 bytes with the
    // terminator: no room for it is a refusal, not a cut path.
    EXPECT_EQ(-1, ostrel_conn_persistency_get_cfg_filename(0, 3, out, 29));
    EXPECT_EQ(0, ostrel_conn_persistency_get_cfg_filename(0, 3, out, 30));
    Lwm2mList list;
    Lwm2mList_Init(&list);
    const ConnPersistenceCoapInfo b = {6, 2, 4};
    // Features run from 0 to 4, so 5 is the first number past the end.
    EXPECT_EQ(-2, ostrel_conn_persistency_update_cfg(0, 5, &b, 0, nullptr)) << "no feature 5";
    EXPECT_EQ(-2, ostrel_conn_persistency_update_cfg(7, 4, &b, 0, nullptr)) << "no task 7";
    EXPECT_EQ(-2, ostrel_conn_persistency_update_cfg(0, 4, nullptr, 0, nullptr));
    EXPECT_EQ(-2, ostrel_conn_persistency_update_cfg(0, 4, &b, 2, nullptr)) << "no mode 2";
    EXPECT_EQ(-3, ostrel_conn_persistency_load_cfg(1, 4, &list, nullptr)) << "an agent not active keeps none";
    // A missing file is a normal first start: the load succeeds and the list stays empty.
    EXPECT_EQ(0, ostrel_conn_persistency_load_cfg(0, 4, &list, nullptr)) << "no file is an empty list";
    EXPECT_EQ(0, Lwm2mList_Count(&list));
    // Resetting a feature that has no file succeeds, so the call can be repeated.
    EXPECT_EQ(0, ostrel_conn_persistency_reset_cfg(0, 4)) << "gone already";
  });
}

}  // namespace
