// The AT engine's parameter checks and conversions, the path classes and
// path resolution of the AT file commands, the notification slots and the
// key ids of protected application files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "at_services.h"
#include "at_utils.h"
#include "kernel_harness.h"
#include "memheap.h"

namespace {

TEST(AtUtils, StrToULAndStrToL) {
  struct Case {
    const char *text;
    int rc;
    uint32_t value;
  } u[] = {{"0", 0, 0},           {"4294967295", 0, 4294967295u}, {"4294967296", -1, 0},
           {"99999999999", -1, 0}, {"", -2, 0},                    {"12a", -4, 0},
           {"-1", -4, 0},          {"+1", -4, 0},                  {" 1", -4, 0}};
  for (const Case &c : u) {
    uint32_t v = 7;
    EXPECT_EQ(c.rc, strToUL(c.text, &v)) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(c.value, v) << c.text;
    } else {
      EXPECT_EQ(7u, v) << c.text;  // nothing stored on failure
    }
  }
  uint32_t v = 0;
  EXPECT_EQ(-3, strToUL(nullptr, &v));
  EXPECT_EQ(-3, strToUL("1", nullptr));

  struct SCase {
    const char *text;
    int rc;
    int32_t value;
  } s[] = {{"-2147483648", 0, INT32_MIN}, {"2147483647", 0, INT32_MAX}, {"+5", 0, 5},
           {"2147483648", -1, 0},         {"-2147483649", -1, 0},       {"-", -2, 0},
           {"1-2", -4, 0},                {"--1", -4, 0},               {"", -2, 0}};
  for (const SCase &c : s) {
    int32_t w = 7;
    EXPECT_EQ(c.rc, strToL(c.text, &w)) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(c.value, w) << c.text;
    }
  }
  int32_t w = 0;
  EXPECT_EQ(-3, strToL(nullptr, &w));
}

TEST(AtUtils, ChecksRefuseWhatIsNotTheirKind) {
  EXPECT_TRUE(at_utils_is_number("0123"));
  for (const char *t : {"", "1a", "-1", " 1"}) EXPECT_FALSE(at_utils_is_number(t)) << t;
  EXPECT_FALSE(at_utils_is_number(nullptr));
  EXPECT_TRUE(at_utils_all_digits("-12+3"));
  EXPECT_FALSE(at_utils_all_digits(""));
  EXPECT_TRUE(at_utils_digit_or_empty(""));
  EXPECT_TRUE(at_utils_digit_or_empty("7"));
  EXPECT_FALSE(at_utils_digit_or_empty("12"));
  EXPECT_FALSE(at_utils_digit_or_empty("a"));
  EXPECT_FALSE(at_utils_digit_or_empty(nullptr));
  EXPECT_TRUE(at_utils_all_hex("09afAF"));
  EXPECT_FALSE(at_utils_all_hex("0g"));
  EXPECT_FALSE(at_utils_all_hex(""));
  EXPECT_FALSE(at_utils_not_empty(""));
  EXPECT_FALSE(at_utils_not_empty(nullptr));
  EXPECT_EQ(0u, at_utils_strlen(nullptr));
  EXPECT_EQ(3u, at_utils_len_without_quotes("\"abc\""));
  const char *rest = "x";
  EXPECT_EQ(1, at_utils_hex_prefix("0x1F", &rest));
  EXPECT_STREQ("1F", rest);
  EXPECT_EQ(1, at_utils_hex_prefix("0X", &rest));
  EXPECT_EQ(nullptr, rest);
  EXPECT_EQ(0, at_utils_hex_prefix("1x", &rest));
  EXPECT_EQ(0, at_utils_hex_prefix(nullptr, &rest));
}

TEST(AtUtils, InPlaceEdits) {
  char z[] = "000", z2[] = "0042", q[] = "\"ab\"", q1[] = "\"ab", q2[] = "\"";
  EXPECT_STREQ("0", at_utils_strip_leading_zeros(z));
  EXPECT_STREQ("42", at_utils_strip_leading_zeros(z2));
  EXPECT_STREQ("ab", at_utils_strip_quotes(q));
  EXPECT_STREQ("\"ab", at_utils_strip_quotes(q1));  // not enclosed: unchanged
  EXPECT_STREQ("\"", at_utils_strip_quotes(q2));
  EXPECT_EQ(nullptr, at_utils_strip_quotes(nullptr));
  char dest[8] = "ab";
  EXPECT_STREQ("abcde", at_utils_strncat(dest, "cdefgh", 3));
  // No padding after the NUL, and nothing past n characters.
  char copy[8] = "zzzzzzz";
  EXPECT_EQ(copy, at_utils_strncpy(copy, "ab", 5));
  EXPECT_EQ(0, std::memcmp(copy, "ab\0zzzz", 8));
  EXPECT_EQ(copy, at_utils_strncpy(copy, "123456", 4));
  EXPECT_EQ(0, std::memcmp(copy, "1234zzz", 8));
  EXPECT_EQ(nullptr, at_utils_strncpy(copy, nullptr, 4));
}

TEST(AtUtils, QuotedParameters) {
  EXPECT_EQ(1, at_utils_is_quoted("\"a b\""));
  EXPECT_EQ(1, at_utils_is_quoted("ab"));
  for (const char *t : {"\"ab", "a\"b", "\"a\"b\"", "\""}) EXPECT_EQ(0, at_utils_is_quoted(t)) << t;
  char out[8];
  EXPECT_EQ(1, at_param_unquote("\"abc\"", out, sizeof out));
  EXPECT_STREQ("abc", out);
  EXPECT_EQ(1, at_param_unquote("abc", out, sizeof out));
  EXPECT_EQ(0, at_param_unquote("\"a\"c\"", out, sizeof out));
  EXPECT_EQ(0, at_param_unquote("\"12345678\"", out, sizeof out));  // does not fit
  EXPECT_EQ(out, at_utils_copy_unquoted("\"xy\"", out, sizeof out));
  EXPECT_STREQ("xy", out);
  EXPECT_EQ(nullptr, at_utils_copy_unquoted("x\"y", out, sizeof out));
  EXPECT_EQ(1, at_utils_copy_quoted("\"a\\x41\\r\"", out, sizeof out, 10));
  EXPECT_STREQ("aA\r", out);
  EXPECT_EQ(1, at_utils_copy_quoted("\"a\\x41\"", out, sizeof out, 0));
  EXPECT_STREQ("a\\x41", out);
  EXPECT_EQ(0, at_utils_copy_quoted("\"\\xZ1\"", out, sizeof out, 10));
  char p1[] = "\"abcd\"", p2[] = "\"abcde\"", n[] = "12";
  EXPECT_EQ(1, at_utils_check_param(p1, 0, 4));
  EXPECT_STREQ("abcd", p1);
  EXPECT_EQ(0, at_utils_check_param(p2, 0, 4));
  EXPECT_EQ(1, at_utils_check_param(n, AT_PARAM_KIND_NUMBER, 0));
}

TEST(AtUtils, NumbersAndHex) {
  uint8_t b = 0;
  EXPECT_EQ(0, at_utils_str_to_u8("255", &b));
  EXPECT_EQ(255, b);
  EXPECT_NE(0, at_utils_str_to_u8("256", &b));
  EXPECT_NE(0, at_utils_str_to_u8("", &b));
  uint32_t u = 0;
  EXPECT_NE(0, at_utils_str_to_u32("4294967296", &u));
  EXPECT_EQ(0x1Fu, at_utils_strtoul("1f", nullptr, 16));
  EXPECT_EQ(0u, at_utils_strtoul(nullptr, nullptr, 10));
  EXPECT_EQ(-12, at_utils_atoi("  -12x"));
  EXPECT_EQ(INT32_MAX, at_utils_atoi("99999999999"));
  EXPECT_EQ(INT32_MIN, at_utils_atoi("-99999999999"));
  uint8_t bytes[3] = {};
  EXPECT_EQ(3, at_utils_hex_to_bytes("0aFf10", bytes, sizeof bytes));
  EXPECT_EQ(0x0A, bytes[0]);
  EXPECT_EQ(0xFF, bytes[1]);
  EXPECT_EQ(-1, at_utils_hex_to_bytes("0a0", bytes, sizeof bytes));     // odd
  EXPECT_EQ(-1, at_utils_hex_to_bytes("0g", bytes, sizeof bytes));      // not hex
  EXPECT_EQ(-1, at_utils_hex_to_bytes("00112233", bytes, sizeof bytes));  // no room
  char hex[7];
  EXPECT_EQ(6, at_utils_bytes_to_hex(bytes, 3, hex, sizeof hex));
  EXPECT_STREQ("0AFF10", hex);
  EXPECT_EQ(-1, at_utils_bytes_to_hex(bytes, 3, hex, 6));
}

TEST(AtUtils, ParseValuesReadsOneLine) {
  const char *text = " 1\t-20 +3\r\nnext 4\n";
  const char *pos = text;
  double v[AT_PARSE_VALUES_MAX] = {};
  EXPECT_EQ(3, parse_values(&pos, v));
  EXPECT_EQ(-20.0, v[1]);
  EXPECT_STREQ("next 4\n", pos);
  EXPECT_EQ(0, parse_values(&pos, v));  // "next" is not a number; the line is passed
  EXPECT_STREQ("", pos);
  const char *many = "1 2 3 4 5 6 7 8 9 10";
  pos = many;
  EXPECT_EQ(AT_PARSE_VALUES_MAX, parse_values(&pos, v));
  EXPECT_EQ(8.0, v[7]);
  EXPECT_EQ('\0', *pos);
}

TEST(AtServices, PathClasses) {
  struct Case {
    const char *path;
    uint32_t cls;
    int in;
  } cases[] = {{"/SDA", 0, 1},         {"/SDA/x", 0, 1},        {"/SDAB", 0, 0},
               {"SDA/x", 0, 1},        {"/x/SDA", 0, 0},        {"/.efs_private/k", 1, 1},
               {"/firmware", 2, 1},    {"/safe/a", 3, 1},       {"/datatx", 4, 1},
               {"/efs_public/", 5, 1}, {"/nv/item", 6, 1},      {"/ril", 7, 1},
               {"/a/conp.cfg", 8, 1},  {"/lwm2m/x", 8, 0},      {"/SimOs/a", 9, 1},
               {"/SDA", 10, 0},        {"", 0, 0}};
  for (const Case &c : cases) EXPECT_EQ(c.in, at_fs_path_class(c.path, c.cls)) << c.path << " " << c.cls;
  EXPECT_EQ(0, at_fs_path_class(nullptr, 0));
  EXPECT_EQ(1, at_fs_path_protected("/nv/x"));
  EXPECT_EQ(0, at_fs_path_protected("/mod/app.bin"));
}

TEST(AtServices, ResolvePathAgainstTheCurrentDirectory) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    auto resolve = [](uint8_t inst, const char *p) {
      char *r = at_fs_resolve_path(inst, p);
      std::string s = r ? r : "<null>";
      if (r) zelt_free(r);
      return s;
    };
    EXPECT_EQ("/a.txt", resolve(0, "a.txt"));
    EXPECT_EQ("/mod/x", resolve(0, "/mod//./y/../x"));
    EXPECT_EQ(0, at_fs_set_cwd(1, "/mod"));
    EXPECT_EQ("/mod/a.bin", resolve(1, "a.bin"));
    EXPECT_EQ("/", resolve(1, "../../.."));
    EXPECT_EQ("/a.txt", resolve(0, "a.txt"));  // the directory is per instance
    EXPECT_EQ("<null>", resolve(5, "a"));
    EXPECT_EQ("<null>", resolve(0, nullptr));
    EXPECT_EQ("<null>", resolve(0, std::string(AT_FS_PATH_MAX + 1, 'x').c_str()));
    EXPECT_EQ(0, at_fs_set_cwd(1, "/"));
  }));
}

int g_flag = -1, g_nipd = 0;
void cfun_cb(uintptr_t flag) { g_flag = static_cast<int>(flag); }
void nipd_cb(uintptr_t) { g_nipd++; }

TEST(AtServices, NotificationSlotsAndHooks) {
  EXPECT_EQ(-1, m2m_notify_set_slot(8, cfun_cb, 0, 0));
  EXPECT_EQ(0, m2m_notify_cfun_indication(0));  // nobody registered
  EXPECT_EQ(0, ymra_atp_register_cfun_cb(cfun_cb));
  EXPECT_EQ(0, ymra_atp_register_nipd_cb(nipd_cb));
  EXPECT_EQ(1, m2m_notify_cfun_indication(0));
  EXPECT_EQ(1, g_flag);
  EXPECT_EQ(1, m2m_notify_cfun_indication(1));
  EXPECT_EQ(0, g_flag);
  EXPECT_EQ(0, m2m_notify_state_indication(7));
  EXPECT_EQ(1, m2m_notify_state_indication(8));
  EXPECT_EQ(1, g_nipd);
  EXPECT_EQ(0, ymra_atp_register_cfun_cb(nullptr));
  EXPECT_EQ(0, m2m_notify_cfun_indication(0));

  EXPECT_EQ(0, at_profile_hook_call(1, 0, 0, 0));  // no hook: failure
  EXPECT_EQ(1, at_psm_hook_call());                // no hook: check
  at_profile_hook([](int kind, int profile, int, int) { return kind == 1 && profile == 2 ? 1 : 0; });
  at_psm_hook([] { return 0; });
  EXPECT_EQ(1, at_profile_hook_call(1, 2, 0, 0));
  EXPECT_EQ(0, at_profile_hook_call(0, 2, 0, 0));
  EXPECT_EQ(0, at_psm_hook_call());
  at_profile_hook(nullptr);
  at_psm_hook(nullptr);
}

TEST(AtServices, AppFileKeyIds) {
  EXPECT_EQ(0, at_app_file_key_id("/mod/a.bin"));
  EXPECT_EQ(0, at_app_file_key_set("/mod/a.bin", 0x1234));
  EXPECT_EQ(0x1234, at_app_file_key_id("/mod/a.bin"));
  EXPECT_EQ(0, at_app_file_key_id("/mod/b.bin"));
  EXPECT_EQ(0, at_app_file_key_set("/mod/a.bin", 0));
  EXPECT_EQ(0, at_app_file_key_id("/mod/a.bin"));
  for (uint32_t i = 0; i < AT_APP_FILE_KEYS; i++)
    EXPECT_EQ(0, at_app_file_key_set(("/f" + std::to_string(i)).c_str(), 1));
  EXPECT_EQ(-1, at_app_file_key_set("/full", 1));
  EXPECT_EQ(0, at_app_file_key_id(nullptr));
}

}  // namespace
