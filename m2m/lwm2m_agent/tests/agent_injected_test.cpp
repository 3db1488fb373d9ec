// The injected endpoint name and keys on the booted image: sealed in
// conp1..conp3 (nothing in clear), read back whole, the 64-byte bound, the
// one-record refusal, removal, missing files and damaged ones.
#include <cstring>
#include <string>

#include "agent_harness.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_injected.h"

namespace {

constexpr char kDir[] = "/lwm2m/VRK/config/";

struct Value {
  LwM2MGenericData d{};
  Value() = default;
  explicit Value(const std::string &s) {
    ostrel_lwm2m_utils_generic_set("test", __LINE__, &d, s.data(), uint32_t(s.size()), 0);
  }
  ~Value() { ostrel_lwm2m_utils_generic_reset("test", __LINE__, &d); }
  std::string text() const { return d.data ? std::string(reinterpret_cast<char *>(d.data), d.size) : ""; }
};

std::string file(const char *name) { return agenttest::get_file(std::string(kDir) + name); }

TEST(AgentInjected, NamesAndKeysAreSealedAndReadBackWhole) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::TraceLines t;
    initTaskTable();
    agenttest::on_task([&] {
      ASSERT_EQ(0, setTaskAgentId(0, 0));
      const std::string name(64, 'n'), identity = "dev1-identity", key(64, 'k');
      {
        Value n(name), id(identity), k(key);
        ASSERT_EQ(0, ostrel_lwm2m_utils_injected_epn(0, &n.d, 1));
        ASSERT_EQ(0, ostrel_lwm2m_utils_injected_sec_keys(0, &id.d, &k.d, 1));
      }
      for (const char *f : {"conp1", "conp2", "conp3"}) {
        const std::string stored = file(f);
        ASSERT_NE(stored, "<missing>") << f;
        EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos) << f << ": hexadecimal text";
        for (const std::string &clear : {std::string(16, 'n'), std::string("dev1-identity"), std::string(16, 'k')})
          EXPECT_EQ(stored.find(clear), std::string::npos) << f << " holds a value in clear";
      }
      Value n, id, k;
      EXPECT_EQ(0, ostrel_lwm2m_utils_injected_epn(0, &n.d, 0));
      EXPECT_EQ(n.text(), name);
      EXPECT_EQ(0, ostrel_lwm2m_utils_injected_sec_keys(0, &id.d, &k.d, 0));
      EXPECT_EQ(id.text(), identity);
      EXPECT_EQ(k.text(), key);

      // Refusals leave the files as they were.
      const std::string before = file("conp1");
      Value big(std::string(65, 'x')), empty, one("only");
      EXPECT_EQ(-1, ostrel_lwm2m_utils_injected_epn(0, &big.d, 1));
      EXPECT_TRUE(t.has("ostrel_lwm2m_utils_injected_epn: content too big"));
      EXPECT_EQ(file("conp1"), before);
      EXPECT_EQ(-1, ostrel_lwm2m_utils_injected_sec_keys(0, &empty.d, &one.d, 1));
      EXPECT_TRUE(t.has("attempt to write NULL data"));
      EXPECT_EQ(-2, ostrel_lwm2m_utils_injected_epn(5, &n.d, 0));
      EXPECT_TRUE(t.has("ostrel_lwm2m_utils_injected_epn: bad arguments"));
      EXPECT_EQ(-2, ostrel_lwm2m_utils_injected_sec_keys(0, nullptr, &k.d, 0));

      // A damaged key file is never read in part.
      std::string damaged = file("conp3");
      damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
      agenttest::put_file(std::string(kDir) + "conp3", damaged);
      Value id2, k2;
      EXPECT_EQ(-1, ostrel_lwm2m_utils_injected_sec_keys(0, &id2.d, &k2.d, 0));
      EXPECT_EQ(k2.d.size, 0u);
      EXPECT_EQ(id2.d.size, 0u) << "both records reset";

      // Empty records remove the files; missing files read as nothing.
      Value e1, e2, e3;
      EXPECT_EQ(0, ostrel_lwm2m_utils_injected_epn(0, &e1.d, 1));
      EXPECT_EQ(0, ostrel_lwm2m_utils_injected_sec_keys(0, &e2.d, &e3.d, 1));
      for (const char *f : {"conp1", "conp2", "conp3"}) EXPECT_EQ(file(f), "<missing>") << f;
      Value untouched("kept");
      EXPECT_EQ(0, ostrel_lwm2m_utils_injected_epn(0, &untouched.d, 0));
      EXPECT_EQ(untouched.text(), "kept");
    });
  }));
}

}  // namespace
