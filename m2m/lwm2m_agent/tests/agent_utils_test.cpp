// The agent's utilities on the booted image: the trace call's task tag and
// line rules, LwM2MGenericData's bounds, lines and tokens, the URL decoder,
// paths, hexadecimal text and the carrier lookups.
#include <cstring>
#include <string>

#include "agent_harness.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_os.h"
#include "ostrel_lwm2m_utils.h"

namespace {

constexpr char kSrc[] = "agent_utils_test";

std::string text_of(const LwM2MGenericData &d) { return std::string(reinterpret_cast<char *>(d.data), d.size); }

LwM2MGenericData data_of(const std::string &s, bool terminate) {
  LwM2MGenericData d{};
  ostrel_lwm2m_utils_generic_set(kSrc, __LINE__, &d, s.data(), uint32_t(s.size()), 0);
  if (terminate) ostrel_lwm2m_utils_generic_terminate(kSrc, __LINE__, &d);
  return d;
}

TEST(AgentUtils, TraceLinesCarryTheAgentTagAndStayInTheirBuffer) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::TraceLines t;
    initTaskTable();
    ostrel_lwm2m_log(kSrc, __LINE__, TC_LWM2M, 3, "from no task %d", 1);
    EXPECT_TRUE(t.has("----- from no task 1"));
    agenttest::on_task([] {
      ASSERT_EQ(0, setTaskAgentId(0, 0));
      ostrel_lwm2m_log(kSrc, __LINE__, TC_LWM2M, 3, "agent line\n\n");
      const std::string big(5000, 'x');
      ostrel_lwm2m_log(kSrc, __LINE__, TC_LWM2M, 3, "%s", big.c_str());
      ostrel_lwm2m_log(kSrc, __LINE__, TC_LWM2M, 3, "100%% %s", "%d");
    });
    bool kept_one = false, cut = false, percent = false;
    for (const std::string &l : t.all()) {
      kept_one |= l.find("--VRK agent line\n") != std::string::npos && l.find("\n\n") == std::string::npos;
      // The trace service keeps 512 bytes of a line; the agent's line
      // buffer bound is ASan's to watch.
      cut |= l.find("--VRK xxx") != std::string::npos;
      percent |= l.find("--VRK 100% %d") != std::string::npos;
    }
    EXPECT_TRUE(kept_one) << "one of two line feeds stays";
    EXPECT_TRUE(cut) << "a 5,000-character text goes out tagged";
    EXPECT_TRUE(percent) << "the finished line is not formatted again";
  }));
}

TEST(AgentUtils, GenericDataBoundsLinesAndTokens) {
  EXPECT_EQ(0, agenttest::boot([] {
    LwM2MGenericData d{};
    EXPECT_EQ(0, ostrel_lwm2m_utils_generic_resize(kSrc, __LINE__, &d, 6144));
    EXPECT_EQ(-2, ostrel_lwm2m_utils_generic_resize(kSrc, __LINE__, &d, 6145));
    EXPECT_EQ(6144u, d.size) << "a refused resize leaves the record";
    d.data[7] = 9;
    EXPECT_EQ(0, ostrel_lwm2m_utils_generic_resize(kSrc, __LINE__, &d, 6144));
    EXPECT_EQ(0, d.data[7]) << "a resize to the same size clears";
    ostrel_lwm2m_utils_generic_reset(kSrc, __LINE__, &d);

    d = data_of("abc", false);
    EXPECT_EQ(0, ostrel_lwm2m_utils_generic_set(kSrc, __LINE__, &d, "de", 2, 1));
    EXPECT_EQ("abcde", text_of(d));
    ostrel_lwm2m_utils_generic_reset(kSrc, __LINE__, &d);
    EXPECT_EQ(0, ostrel_lwm2m_utils_generic_set(kSrc, __LINE__, &d, "", 0, 0));
    EXPECT_EQ(0u, d.size);
    const std::string big(6000, 'a');
    ASSERT_EQ(0, ostrel_lwm2m_utils_generic_set(kSrc, __LINE__, &d, big.data(), 6000, 0));
    EXPECT_EQ(-2, ostrel_lwm2m_utils_generic_set(kSrc, __LINE__, &d, big.data(), 200, 1))
        << "an append past 6,144 bytes is refused";
    EXPECT_EQ(0u, d.size) << "and leaves the record empty";

    struct Line {
      const char *text;
      bool terminate;
      uint32_t n;
      int32_t rc;
      std::string want;
    } lines[] = {
        {"abc\ndef", true, 1, 0, "abc"},
        {"abc\ndef", true, 2, 0, std::string("def\0", 4)},
        {"abc\ndef", true, 3, -1, ""},
        {"abc\r\ndef", true, 1, 0, "abc\r"},
        {"abc", true, 1, -1, ""},
        {"abc\n", false, 2, -101, ""},
    };
    for (const Line &c : lines) {
      LwM2MGenericData in = data_of(c.text, c.terminate), out{};
      EXPECT_EQ(c.rc, ostrel_lwm2m_utils_generic_get_line(kSrc, __LINE__, &in, c.n, &out)) << c.text << " " << c.n;
      if (c.rc == 0) {
        EXPECT_EQ(c.want, text_of(out)) << c.text << " " << c.n;
      }
      ostrel_lwm2m_utils_generic_reset(kSrc, __LINE__, &in);
      ostrel_lwm2m_utils_generic_reset(kSrc, __LINE__, &out);
    }

    struct Split {
      std::string text;
      std::vector<std::string> tokens;
    } splits[] = {{"a,b", {"a", "b"}}, {"a,", {"a"}}, {",,x", {"", "", "x"}}};
    for (const Split &c : splits) {
      LwM2MGenericData in = data_of(c.text, false);
      LwM2MGenericData **tokens = nullptr;
      int8_t n = 0;
      ASSERT_EQ(0, ostrel_lwm2m_utils_generic_split(kSrc, __LINE__, &in, ",", &tokens, &n)) << c.text;
      ASSERT_EQ(int(c.tokens.size()), n) << c.text;
      for (int i = 0; i < n; i++) EXPECT_EQ(c.tokens[i], text_of(*tokens[i])) << c.text << " token " << i;
      ostrel_lwm2m_utils_generic_split_free(tokens, n);
      ostrel_lwm2m_utils_generic_reset(kSrc, __LINE__, &in);
    }
    LwM2MGenericData many = data_of(std::string(130, ','), false);
    LwM2MGenericData **tokens = nullptr;
    int8_t n = 5;
    EXPECT_NE(0, ostrel_lwm2m_utils_generic_split(kSrc, __LINE__, &many, ",", &tokens, &n));
    EXPECT_EQ(nullptr, tokens);
    EXPECT_EQ(0, n) << "past 127 tokens nothing is left behind";
    ostrel_lwm2m_utils_generic_reset(kSrc, __LINE__, &many);
  }));
}

TEST(AgentUtils, UrlsPathsHexAndCarriers) {
  EXPECT_EQ(0, agenttest::boot([] {
    struct Url {
      std::string url;
      int32_t rc;
      const char *scheme, *host, *path;
      int32_t port;
      uint8_t v6;
    } urls[] = {
        {"coaps://[2001:db8::1]:5684/bs", 0, "coaps", "2001:db8::1", "bs", 5684, 1},
        {"coap://host/a:b", 0, "coap", "host", "a:b", 0, 0},
        {"coaps://10.64.0.1:5684", 0, "coaps", "10.64.0.1", "", 5684, 0},
        {"host:5683", 0, "", "host", "", 0, 0},
        {"coap://[::1:5683", -1, "", "", "", 0, 0},
        {"coap://:5683", -1, "", "", "", 0, 0},
        {"coap://h:99999999999999999999", 0, "coap", "h", "", 999999999, 0},
    };
    for (const Url &c : urls) {
      LwM2MUrlInfo u;
      ASSERT_EQ(c.rc, ostrel_lwm2m_utils_decode_url_info(c.url.c_str(), uint32_t(c.url.size()), &u)) << c.url;
      if (c.rc != 0) continue;
      EXPECT_STREQ(c.scheme, u.scheme) << c.url;
      EXPECT_STREQ(c.host, u.host) << c.url;
      EXPECT_STREQ(c.path, u.path) << c.url;
      EXPECT_EQ(c.port, u.port) << c.url;
      EXPECT_EQ(c.v6, u.isIPv6) << c.url;
    }
    LwM2MUrlInfo u;
    const std::string long_url(256, 'a');
    EXPECT_EQ(-2, ostrel_lwm2m_utils_decode_url_info(long_url.c_str(), 256, &u));

    LwM2MUri a{}, b{};
    ASSERT_EQ(0, ostrel_lwm2m_uri_init(&a, 3, 0, 1, LWM2M_URI_UNSET, 0));
    ASSERT_EQ(0, ostrel_lwm2m_uri_init(&b, 3, 0, 2, LWM2M_URI_UNSET, 0));
    EXPECT_EQ(0, ostrel_lwm2m_uri_compare(&a, &b, 1));
    EXPECT_EQ(-1, ostrel_lwm2m_uri_compare(&a, &b, 2));
    EXPECT_EQ(-2, ostrel_lwm2m_uri_compare(&a, &b, 4));
    EXPECT_EQ(-1, ostrel_lwm2m_uri_init(&a, 3, LWM2M_URI_UNSET, 1, LWM2M_URI_UNSET, 0));
    EXPECT_EQ(0, a.object + a.instance + a.resource + a.resourceInstance) << "a refused path is cleared";
    a = {3, LWM2M_URI_UNSET, LWM2M_URI_UNSET, LWM2M_URI_UNSET};
    EXPECT_EQ(1, ostrel_lwm2m_uri_is_valid(&a));
    EXPECT_EQ(0, ostrel_lwm2m_uri_is_valid(nullptr));

    uint8_t *bytes = nullptr;
    ASSERT_EQ(0, ostrel_lwm2m_utils_hexstr_to_bytes("0aFF", &bytes, 4));
    EXPECT_EQ(0x0A, bytes[0]);
    EXPECT_EQ(0xFF, bytes[1]);
    EXPECT_EQ(-2, ostrel_lwm2m_utils_hexstr_to_bytes("0aF", &bytes, 3));
    EXPECT_EQ(-1, ostrel_lwm2m_utils_hexstr_to_bytes("0aFF", &bytes, 2));
    ymra_os_free(bytes);
    EXPECT_EQ(0xA0, ostrel_lwm2m_utils_hexpair_to_byte("ag"));

    EXPECT_EQ(1u, ostrel_lwm2m_get_carrier_index("VZW"));
    EXPECT_EQ(0u, ostrel_lwm2m_get_carrier_index("V"));
    EXPECT_EQ(6u, ostrel_lwm2m_get_carrier_index("XYZ"));
    EXPECT_EQ(6u, ostrel_lwm2m_get_carrier_index("VZWXYZ"));
    EXPECT_EQ(0, Lwm2mUtil_StrNCompare("abc", "ABD", 2, 0));
    EXPECT_EQ(-1, Lwm2mUtil_StrNCompare("ab", "abc", 3, 1));
    EXPECT_EQ(nullptr, Lwm2mUtil_StrStr("abc", ""));
  }));
}

// The SMS family over the module's SMS service: the service-centre address
// set and read back through the modem; a read or write opens the family
// for itself and closes it again; a text of 22 characters is refused
// without a request.
TEST(AgentUtils, SmsCentreAddressThroughTheSmsService) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      ASSERT_EQ(0, setTaskAgentId(0, 0));
      agenttest::TraceLines t;
      ASSERT_EQ(0, ostrel_lwm2m_utils_sms_set_sca("+4477001122"));
      EXPECT_EQ(0, ostrel_lwm2m_utils_sms_is_init()) << "closed again";
      char sca[LWM2M_SCA_MAX_TEXT + 1] = {};
      ASSERT_EQ(0, setTaskLwm2mSMSHandleSCA(0, "")) << "the read brings it from the modem";
      ASSERT_EQ(0, ostrel_lwm2m_utils_sms_get_sca(sca));
      EXPECT_STREQ("+4477001122", sca);
      EXPECT_EQ(-2, ostrel_lwm2m_utils_sms_set_sca("+123456789012345678901"));
      ASSERT_EQ(0, ostrel_lwm2m_utils_sms_init());
      EXPECT_EQ(1, ostrel_lwm2m_utils_sms_is_init());
      EXPECT_EQ(0, ostrel_lwm2m_utils_sms_deinit());
      EXPECT_FALSE(t.has("ymra_sms_init failed"));
    });
  }));
}

}  // namespace
