// The LWM2M client's SMS manager (lwm2m_sms_manager.h): reception and
// decoding, the SMS task and its three roads, and the maker's encrypted
// commands.
//
// Ownership: a LwM2MSmsRecord is allocated by smsEventCallback, belongs to
// "SMSTaskQueue" once posted and to the SMS task once taken, which releases
// it after routing. Every block that the handling of one command allocates
// is wiped and released before the handling ends.
// Locks: "smsPushSem" (one message at a time) is taken before the SMS mutex
// (commands); the push slots' mutex (ostrel_lwm2m_sms_push) only inside.
#include "lwm2m_sms_manager.h"

#include <mbedtls/gcm.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "fota_common_priv.h"
#include "lwm2m_client.h"
#include "lwm2m_port.h"
#include "lwm2m_sms.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_debug.h"
#include "ostrel_lwm2m_files.h"
#include "ostrel_lwm2m_forms.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_os.h"
#include "ostrel_lwm2m_sms_push.h"
#include "ostrel_lwm2m_utils.h"
#include "sms_fota.h"
#include "ymra_cred.h"
#include "ymra_info.h"
#include "ymra_lwm2m.h"
#include "ymra_os.h"
#include "ymra_sim.h"
#include "ymra_sms.h"
#include "ymra_trace.h"

namespace {

constexpr char kLwm2mSrc[] = "lwm2m_sms_manager";
constexpr char kHeader[] = "VRK:";
constexpr uint32_t kHeaderChars = 4;
constexpr uint32_t kTypeChars = 4;
constexpr uint32_t kAadChars = kHeaderChars + kTypeChars;
constexpr uint32_t kTaskStackBytes = 12288;
constexpr uint32_t kTaskPriority = 231;
constexpr uint32_t kTaskNameBytes = 20;
constexpr uint32_t kIvBytes = 12;
constexpr uint32_t kIvDigits = 25;
constexpr uint32_t kImeiDigits = 15;
constexpr uint32_t kImeiBytes = 16;
constexpr uint32_t kVersionBytes = 64;
constexpr uint32_t kKeyDataItem = 3;
constexpr uint32_t kFieldBytes = LWM2M_SMS_PLAIN_BYTES;
constexpr uint32_t kF01Commas = 2;
constexpr uint32_t kFa1Commas = 5;
constexpr uint32_t kFa1Fields = 5;
constexpr uint32_t kFotaRequestInit = 11;
constexpr uint32_t kFotaClearBoth = 2;
constexpr uint8_t kSessionTimeoutS = 5;
constexpr uint8_t kPushSlots = LWM2M_SMS_PUSH_SLOTS;
constexpr uint32_t kSmsAddressOctets = LWM2M_SMS_ADDRESS_FIELD_OCTETS;
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The rest-of-world customization codes (variants on which the virtual SIM
// is offered, m2m/gnss_sim_sms/sim).
constexpr const char *kRowCodes[4] = {"CX1", "CX2", "CX4", "CX5"};

struct SmsManagerContext {
  uint8_t taskStarted;
  volatile uint8_t countingSuspended;
  uint8_t f01Accepted;
  YMRA_OS_MTX_HANDLE mutex;
  volatile uint32_t incoming;
  ymra_lwm2m_handle *lwm2m;
  YMRA_OS_SEM_ATTR_HANDLE semAttr;
  YMRA_OS_SEM_HANDLE sem;
  char customization[4];
  uint32_t taskCounter;
  YMRA_OS_Q_HANDLE queue;
  YMRA_SMS_HANDLE sms;
  char imei[kImeiBytes];
  char version[kVersionBytes];
  uint8_t hasImei;
  LwM2MAppConfigBlock config;
};

SmsManagerContext g;

void lwm2m_noop_cb(void *, uint32_t, uint32_t, void *, uintptr_t) {}

// Wipes and releases a block of the pool.
void wipe(void *p, uint32_t n) {
  if (!p) return;
  volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
  for (uint32_t i = 0; i < n; i++) v[i] = 0;
  ymra_os_free(p);
}

// A bounded reader over the transfer unit.
struct Unit {
  const uint8_t *p;
  uint32_t len, at = 0;
  bool ok = true;
  uint8_t get() {
    if (at < len) return p[at++];
    ok = false;
    return 0;
  }
  void skip(uint32_t n) {
    if (n > len - at) {
      at = len;
      ok = false;
    } else {
      at += n;
    }
  }
  uint32_t left() const { return len - at; }
};

bool info_text(uint32_t item, char *out, uint32_t size) {
  YMRA_INFO_HANDLE *h = nullptr;
  if (ymra_info_init(&h) != 1 || !h) return false;
  char *text = nullptr;
  const bool ok = ymra_info_get(h, item, &text) == 1 && text && std::strlen(text) < size;
  if (ok) std::snprintf(out, size, "%s", text);
  ymra_info_deinit(h);
  return ok;
}

// ---- key, IV and cipher -------------------------------------------------------------

// The secondary identifier's type digit: 1 with *flag, 0 when unread.
int32_t readTidType(uint8_t *flag) {
  if (!flag) return 0;
  char tid[40] = {};
  if (!info_text(YMRA_INFO_SECONDARY_ID, tid, sizeof tid) || std::strlen(tid) >= 35) return 0;
  if (tid[33] == '0' || tid[33] == '1') {
    *flag = uint8_t(tid[33] - '0');
    return 1;
  }
  return 0;
}

// The key-derivation constant of the settings: true with its five bytes.
bool key_constant(uint8_t out[LWM2M_SMS_KEY_CONSTANT_BYTES]) {
  LwM2MGenericData d{};
  bool ok = ostrel_lwm2m_utils_files_exists(LWM2M_SMS_KEY_CONSTANT_FILE) == 0 &&
            ostrel_lwm2m_utils_files_read(LWM2M_SMS_KEY_CONSTANT_FILE, &d) == 0 && d.data &&
            d.size >= 2 * LWM2M_SMS_KEY_CONSTANT_BYTES;
  for (uint32_t i = 0; ok && i < 2 * LWM2M_SMS_KEY_CONSTANT_BYTES; i++)
    ok = std::strchr("0123456789abcdefABCDEF", d.data[i]) != nullptr && d.data[i];
  if (ok)
    for (uint32_t i = 0; i < LWM2M_SMS_KEY_CONSTANT_BYTES; i++)
      out[i] = ostrel_lwm2m_utils_hexpair_to_byte(reinterpret_cast<const char *>(d.data) + 2 * i);
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
  return ok;
}

uint8_t *deriveSmsKey(const char *imei, uint8_t form) {
  char *identity = static_cast<char *>(ymra_os_calloc(kImeiBytes));
  uint32_t size = 0;
  uint8_t *item = static_cast<uint8_t *>(ymra_devdata_item_alloc(kKeyDataItem, &size));
  uint8_t constant[LWM2M_SMS_KEY_CONSTANT_BYTES] = {};
  uint8_t *key = nullptr;
  if (identity && item && size >= LWM2M_SMS_KEY_DATA_BYTES && ymra_devdata_item_read(kKeyDataItem, item, size) == 0 &&
      key_constant(constant)) {
    if (imei) std::snprintf(identity, kImeiBytes, "%.15s", imei);
    else info_text(YMRA_INFO_FACTORY_IMEI, identity, kImeiBytes);
    key = Lwm2mSms_DeriveKey(identity, constant, item, form);
  }
  std::memset(constant, 0, sizeof constant);
  if (item) {
    std::memset(item, 0, size);
    ymra_devdata_item_free(item);
  }
  wipe(identity, kImeiBytes);
  return key;
}

// The 16-byte key: the personalisation SMS key, or the derived one. False
// when neither can be had.
bool sms_key(uint8_t key[LWM2M_SMS_KEY_BYTES]) {
  std::memset(key, 0, LWM2M_SMS_KEY_BYTES);
  uint8_t tid = 0;
  if (readTidType(&tid) == 1 && tid == 1) {
    auto *record = static_cast<uint8_t *>(ymra_os_calloc(YMRA_CRED_LWM2M_RECORD_BYTES));
    if (!record) {
      ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "personalisation record allocation FAILED");
      return false;
    }
    bool ok = ymra_cred_get_lwm2m_keys(record) == 1;
    const char *hex = reinterpret_cast<const char *>(record + YMRA_CRED_LWM2M_SMS_KEY_AT);
    ok = ok && strnlen(hex, 33) == 2 * LWM2M_SMS_KEY_BYTES;
    if (ok) hexToBytes(hex, key, 2 * LWM2M_SMS_KEY_BYTES);
    else ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "personalisation read FAILED");
    wipe(record, YMRA_CRED_LWM2M_RECORD_BYTES);
    return ok;
  }
  uint8_t *derived = deriveSmsKey(g.imei, 0);
  if (!derived) return false;
  std::memcpy(key, derived, LWM2M_SMS_KEY_BYTES);
  std::memset(derived, 0, LWM2M_SMS_KEY_BYTES);
  Lwm2mCore_GetPort()->release(derived);
  return true;
}

void aad_of(const char *type, uint8_t out[kAadChars]) {
  std::memcpy(out, kHeader, kHeaderChars);
  std::memcpy(out + kHeaderChars, type, kTypeChars);
}

// Re-encrypts a decrypted text to the 152 Base64 characters the service
// sent: the integrity check (only the canonical Base64 passes).
int32_t smsEncrypt(const char *imei, const char *plain, const char *type, char *out) {
  if (!imei || !plain || !type || !out) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "smsEncrypt Wrong parameters");
    return 0;
  }
  uint8_t key[LWM2M_SMS_KEY_BYTES];
  if (!sms_key(key)) return 0;
  uint8_t iv[kIvBytes], aad[kAadChars], sealed[LWM2M_SMS_DECODED_BYTES] = {};
  makeSmsIv(imei, iv);
  aad_of(type, aad);
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  int32_t rc = 0;
  if (mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, 128) != 0) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "smsEncrypt: setkey FAILED");
  } else if (mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, LWM2M_SMS_PLAIN_BYTES, iv, kIvBytes, aad, kAadChars,
                                       reinterpret_cast<const uint8_t *>(plain), sealed, LWM2M_SMS_TAG_BYTES,
                                       sealed + LWM2M_SMS_PLAIN_BYTES) != 0) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "DECODE AES-GCM Error");
  } else if (base64Encode(out, LWM2M_SMS_BASE64_CHARS, sealed, LWM2M_SMS_DECODED_BYTES) !=
             int32_t(LWM2M_SMS_BASE64_CHARS)) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "Bad encodedLength");
  } else {
    out[LWM2M_SMS_BASE64_CHARS] = 0;
    rc = 1;
  }
  mbedtls_gcm_free(&gcm);
  std::memset(key, 0, sizeof key);
  std::memset(sealed, 0, sizeof sealed);
  return rc;
}

// ---- replays ----------------------------------------------------------------------------

bool tag_seen(const uint8_t tag[LWM2M_SMS_TAG_BYTES]) {
  LwM2MGenericData d{};
  bool seen = false;
  if (ostrel_lwm2m_utils_files_exists(LWM2M_SMS_TAGS_FILE) == 0 &&
      ostrel_lwm2m_utils_files_read(LWM2M_SMS_TAGS_FILE, &d) == 0 && d.data)
    for (uint32_t at = 0; at + LWM2M_SMS_TAG_BYTES <= d.size && !seen; at += LWM2M_SMS_TAG_BYTES)
      seen = std::memcmp(d.data + at, tag, LWM2M_SMS_TAG_BYTES) == 0;
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
  return seen;
}

void remember_tag(const uint8_t tag[LWM2M_SMS_TAG_BYTES]) {
  LwM2MGenericData d{};
  uint8_t kept[LWM2M_SMS_TAGS_KEPT * LWM2M_SMS_TAG_BYTES] = {};
  uint32_t n = 0;
  if (ostrel_lwm2m_utils_files_exists(LWM2M_SMS_TAGS_FILE) == 0 &&
      ostrel_lwm2m_utils_files_read(LWM2M_SMS_TAGS_FILE, &d) == 0 && d.data) {
    n = (d.size / LWM2M_SMS_TAG_BYTES) * LWM2M_SMS_TAG_BYTES;
    if (n > sizeof kept - LWM2M_SMS_TAG_BYTES) n = sizeof kept - LWM2M_SMS_TAG_BYTES;
    // keep the newest: the file's tail
    std::memcpy(kept, d.data + (d.size / LWM2M_SMS_TAG_BYTES) * LWM2M_SMS_TAG_BYTES - n, n);
  }
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
  std::memcpy(kept + n, tag, LWM2M_SMS_TAG_BYTES);
  n += LWM2M_SMS_TAG_BYTES;
  ostrel_lwm2m_utils_files_mkdir_path(LWM2M_SMS_TAGS_FILE);
  const LwM2MGenericData out{n, kept};
  if (setContentOnFileAsValue(LWM2M_SMS_TAGS_FILE, &out, 0) != 0) LWM2M_ERROR("SMS tags not stored");
}

// ---- the commands' fields ------------------------------------------------------------

// Splits at runs of "," into zeroed fields of kFieldBytes; the padding
// rule on what follows. 0, or the failing step's trace.
struct Fields {
  char field[kFa1Fields + 1][kFieldBytes];
};

bool split_and_pad(const char *plain, uint32_t count, Fields *f, const char *name) {
  char copy[LWM2M_SMS_PLAIN_BYTES + 1] = {};
  std::memcpy(copy, plain, LWM2M_SMS_PLAIN_BYTES);
  char *save = nullptr;
  char *t = strtok_r(copy, ",", &save);
  uint32_t running = 0;
  for (uint32_t i = 0; i < count; i++, t = strtok_r(nullptr, ",", &save)) {
    if (!t) {
      ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "NOT %s Format Message", name);
      return false;
    }
    std::snprintf(f->field[i], kFieldBytes, "%s", t);
    running += uint32_t(std::strlen(t)) + 1;
  }
  if (running > LWM2M_SMS_PLAIN_BYTES) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "Len SMS > LEN_SMS_COMPLEX_DECRYPTED: NOT %s Format Message",
                   name);
    return false;
  }
  if (running == LWM2M_SMS_PLAIN_BYTES) return true;
  if (!t) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "NOT %s Format Message", name);
    return false;
  }
  if (running + std::strlen(t) != LWM2M_SMS_PLAIN_BYTES) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "NOT %s Format Message: len Error", name);
    return false;
  }
  if (std::strspn(t, "0") != std::strlen(t)) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "NOT %s Format Message: padding Error", name);
    return false;
  }
  return true;
}

// Texts compared over the longer of the two.
bool same_version(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

uint32_t commas(const char *t) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < LWM2M_SMS_PLAIN_BYTES && t[i]; i++) n += t[i] == ',';
  return n;
}

int32_t handle_f01(const char *plain) {
  if (commas(plain) != kF01Commas) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "NOT F01 Format Message");
    return 0;
  }
  Fields f{};
  char copy[LWM2M_SMS_PLAIN_BYTES + 1] = {};
  std::memcpy(copy, plain, LWM2M_SMS_PLAIN_BYTES);
  char *save = nullptr;
  const char *imei = strtok_r(copy, ",", &save);
  const char *version = imei ? strtok_r(nullptr, ",", &save) : nullptr;
  if (!imei || !version) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "NOT F01 Format Message");
    return 0;
  }
  if (std::strlen(imei) != kImeiDigits) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "F01 Message: wrong IMEI len");
    return 0;
  }
  if (!g.hasImei || std::strncmp(imei, g.imei, kImeiDigits) != 0) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "F01 Message not managed: IMEI not matched");
    return 0;
  }
  if (same_version(version, g.version)) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "F01 Message not managed: SWTargetVersion NOT DIFFERENT");
    return 0;
  }
  return split_and_pad(plain, kF01Commas, &f, "F01") ? 1 : 0;
}

int32_t handle_fa1(const char *plain) {
  if (commas(plain) != kFa1Commas) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "NOT FA1 Format Message");
    return 0;
  }
  Fields f{};
  if (!split_and_pad(plain, kFa1Fields, &f, "FA1")) return 0;
  if (same_version(f.field[4], g.version)) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "FA1 message not managed: ");
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "target sw_version equal to current sw_version");
    return 0;
  }
  ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 3, "Removed FOTA_LWM2M synch files during FA1 message management");
  ostrel_lwm2m_utils_fota_clear_sync(kFotaClearBoth);
  // The verified command opens the SMS update for its own request only.
  sms_fota_set_active(1);
  const int32_t started = sms_fota_request(f.field[0], f.field[1], f.field[2], f.field[3], f.field[4]);
  std::memset(&f, 0, sizeof f);
  if (started != 1) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "Start Fota Error");
    return 0;
  }
  if (fota_common_send_urc(kFotaRequestInit, nullptr, 0) != 1)
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_FOTA, 3, "Failed sending FOTA URC");
  return 1;
}

// ---- decryption --------------------------------------------------------------------------

int32_t smsDecrypt(const char *imei, const char *version, const char *text, const char *type) {
  if (!imei || !version || !text || !type) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "smsDecrypt Wrong parameters");
    return 0;
  }
  if (std::strlen(text) != LWM2M_SMS_BASE64_CHARS) return 0;
  if (std::strlen(imei) != kImeiDigits) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "smsDecrypt: no IMEI");
    return 0;
  }
  uint8_t decoded[LWM2M_SMS_BASE64_CHARS * 3 / 4] = {};
  if (base64Decode(decoded, sizeof decoded, text, LWM2M_SMS_BASE64_CHARS) != int32_t(LWM2M_SMS_DECODED_BYTES)) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "decodedLength != LEN_DEC_OUT");
    return 0;
  }
  uint8_t key[LWM2M_SMS_KEY_BYTES];
  if (!sms_key(key)) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "SMS DECODE Error");
    return 0;
  }
  uint8_t iv[kIvBytes], aad[kAadChars];
  makeSmsIv(imei, iv);
  aad_of(type, aad);
  char plain[LWM2M_SMS_PLAIN_BYTES + 1] = {};
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  int32_t rc = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, 128);
  if (rc != 0) ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "smsDecrypt: setkey FAILED");
  else rc = mbedtls_gcm_auth_decrypt(&gcm, LWM2M_SMS_PLAIN_BYTES, iv, kIvBytes, aad, kAadChars,
                                     decoded + LWM2M_SMS_PLAIN_BYTES, LWM2M_SMS_TAG_BYTES, decoded,
                                     reinterpret_cast<uint8_t *>(plain));
  mbedtls_gcm_free(&gcm);
  std::memset(key, 0, sizeof key);
  if (rc != 0) {
    std::memset(plain, 0, sizeof plain);
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "SMS DECODE Error");
    return 0;
  }
  int32_t ok = 0;
  char again[LWM2M_SMS_BASE64_CHARS + 1] = {};
  if (smsEncrypt(imei, plain, type, again) != 1) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "SMS Encryption for Check Integrity Fail");
  } else if (std::memcmp(again, text, LWM2M_SMS_BASE64_CHARS) != 0) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "SMS Check Integrity Fail");
  } else if (tag_seen(decoded + LWM2M_SMS_PLAIN_BYTES)) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "SMS replay: dropped");
  } else {
    const uint32_t n = commas(plain);
    if (std::strncmp(type, "F01,", kTypeChars) == 0) {
      ok = handle_f01(plain);
    } else if (std::strncmp(type, "FA1,", kTypeChars) == 0) {
      ok = handle_fa1(plain);
    } else if (std::strncmp(type, "D01,", kTypeChars) == 0) {
      ok = sim_remote_mgmSmsD01(n, plain) == 1 ? 1 : 0;
      if (!ok) ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "D01 Management Error");
    } else if (std::strncmp(type, "B01,", kTypeChars) == 0) {
      ok = ostrel_lwm2m_sms_command_process(n, plain, type) == 0 ? 1 : 0;
      if (!ok) ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "LWM2M Management Error");
    } else {
      ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "NOT F01/FA1/D01 Message");
    }
    if (ok) remember_tag(decoded + LWM2M_SMS_PLAIN_BYTES);
  }
  std::memset(plain, 0, sizeof plain);
  std::memset(decoded, 0, sizeof decoded);
  return ok;
}

int32_t getCustomization() {
  char code[4] = {};
  if (lwm2m_read_customization(code) != 1) return 0;
  std::memcpy(g.customization, code, sizeof code);
  return 1;
}

// ---- the task --------------------------------------------------------------------------

YMRA_OS_SEM_HANDLE getSmsPushSem() {
  if (!g.sem && ostrel_lwm2m_utils_sem_init(kLwm2mSrc, __LINE__, &g.sem, &g.semAttr, "smsPushSem") != 0) {
    LWM2M_ERROR("smsPushSem - SemInit ymra_os_sem_init creation failed. Error %d", -1);
    g.sem = nullptr;
  }
  return g.sem;
}

void smsDelete(int16_t index) {
  if (index < 0) return;
  const int rc = ymra_sms_delete(g.sms, uint32_t(index));
  if (rc != 1) LWM2M_INFO("sms delete failed. Err %d", rc);
}

void enable_agent0() {
  if (!g.f01Accepted || !g.lwm2m) return;
  const uint32_t agent = lwm2m_block_get_u8(&g.config, LWM2M_BLOCK_AGENT_ID);
  const YMRA_LWM2M_ENABLE_PARAMS p = {0, getAgentContext(agent), kSessionTimeoutS, kSessionTimeoutS, 0};
  if (ymra_lwm2m_enable(g.lwm2m, &p) != 1) LWM2M_ERROR("agent 0 not enabled");
}

void route(LwM2MSmsRecord *r) {
  if (!g.hasImei) g.hasImei = info_text(YMRA_INFO_FACTORY_IMEI, g.imei, sizeof g.imei) ? 1 : 0;
  const char *text = reinterpret_cast<const char *>(r->payload);
  // Road 1: a firmware-update push, or "F01,".
  if ((g.hasImei && ostrel_lwm2m_sms_push_is_fota_start(text, r->alphabet, g.imei)) ||
      smsHandleMessage(text, "F01,")) {
    smsDelete(r->storageIndex);
    enable_agent0();
    return;
  }
  // Road 2: the other commands.
  for (const char *type : {"FA1,", "D01,", "B01,"}) {
    if (smsHandleMessage(text, type)) {
      smsDelete(r->storageIndex);
      return;
    }
  }
  // Road 3: a server's LWM2M message.
  uint8_t slots[kPushSlots] = {};
  uint8_t count = kPushSlots;
  if (!ostrel_lwm2m_sms_push_match_sender(r->originatingAddress, slots, &count)) return;
  smsDelete(r->storageIndex);
  uint8_t format = LWM2M_SMS_PUSH_FORMAT_BINARY;
  int32_t length = 0;
  if (r->payloadLength) {
    length = r->payloadLength;
  } else if (r->alphabet == LWM2M_SMS_ALPHABET_RESERVED || r->alphabet == LWM2M_SMS_ALPHABET_7BIT) {
    format = LWM2M_SMS_PUSH_FORMAT_HEX;
    length = int32_t(strnlen(text, LWM2M_SMS_PAYLOAD_BYTES));
  } else if (r->alphabet == LWM2M_SMS_ALPHABET_8BIT) {
    length = r->userDataLength;
  } else {
    LWM2M_ERROR("UCS2 alphabet NOT SUPPORTED");
    return;
  }
  for (uint8_t i = 0; i < count; i++)
    if (ostrel_lwm2m_sms_push_post(slots[i], format, r->payload, length, r->originatingAddress) != 0)
      LWM2M_ERROR("SMS push to slot %d failed", int(slots[i]));
}

void SMSTask(uintptr_t) {
  for (;;) {
    uintptr_t message[2] = {};
    if (!g.queue || ymra_os_q_rx(g.queue, message, YMRA_OS_WAIT_FOREVER) != 0) {
      ymra_os_taskSleep(ymra_os_ms2ticks(1000));
      continue;
    }
    auto *r = reinterpret_cast<LwM2MSmsRecord *>(message[0]);
    YMRA_OS_SEM_HANDLE sem = getSmsPushSem();
    if (!sem || ymra_os_sem_get(sem, YMRA_OS_WAIT_FOREVER) != 0) {
      LWM2M_ERROR("SEM ERR.");
      ymra_os_free(r);
      continue;
    }
    if (r) route(r);
    wipe(r, sizeof *r);
    ymra_os_sem_put(sem);
  }
}

void task_once(LwM2MSmsRecord *r) {
  YMRA_OS_Q_ATTR_HANDLE qa = nullptr;
  const uint32_t words = uint32_t(sizeof(uintptr_t) / 4);
  if (ymra_os_q_setAttrItem(&qa, 5, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_Q_ATTR_MSG_WORDS,
                            YMRA_OS_Q_ATTR_AREA, YMRA_OS_Q_ATTR_AREA_SIZE, YMRA_OS_V(0), YMRA_OS_V("SMSTaskQueue"),
                            YMRA_OS_V(words), YMRA_OS_V(0), YMRA_OS_V(LWM2M_SMS_QUEUE_MESSAGES * words * 4)) != 0)
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_LWM2M, 2, "SMSTask : Set queue attributes failed; error %d", -1);
  else if (ymra_os_q_init(&g.queue, &qa) != 0) {
    g.queue = nullptr;
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_LWM2M, 2, "SMSTask : Queue init failed; error %d", -1);
  }
  YMRA_OS_EV_HANDLE group = nullptr;
  if (ostrel_lwm2m_utils_os_ev_init(&group) != 0) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_LWM2M, 2, "Could not init SMS event. Exit");
    return;
  }
  r->eventGroup = group;
  char name[kTaskNameBytes] = {};
  std::snprintf(name, sizeof name, "ChSMS_Task%u", unsigned(g.taskCounter));
  YMRA_OS_TASK_ATTR_HANDLE attr = nullptr;
  YMRA_OS_TASK_HANDLE task = nullptr;
  if (ymra_os_taskSetAttrItem(&attr, 6, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TASK_ATTR_STACK_SIZE,
                              YMRA_OS_TASK_ATTR_PRIORITY, YMRA_OS_TASK_ATTR_THRESHOLD, YMRA_OS_TASK_ATTR_AUTOSTART,
                              YMRA_OS_V(0), YMRA_OS_V(name), YMRA_OS_V(kTaskStackBytes), YMRA_OS_V(kTaskPriority),
                              YMRA_OS_V(kTaskPriority), YMRA_OS_V(1)) != 0 ||
      ymra_os_taskCreate(&task, &attr, SMSTask, 0) != 0)
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_LWM2M, 2, "Thread creation failed; error %d", -1);
}

}  // namespace

extern "C" {

// ---- reception ------------------------------------------------------------------------

int32_t pduToPayload(LwM2MSmsRecord *r, uint32_t length, const uint8_t *unit, uint8_t *flag) {
  if (!r || !unit || !flag) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_LWM2M, 2, "pduToPayload wrong parameters");
    return -1;
  }
  std::memset(r, 0, sizeof *r);
  *flag = 0;
  Unit u{unit, length};
  u.skip(u.get());
  const uint8_t first = u.get();
  if (!u.ok) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_LWM2M, 2, "SMS transfer unit ends early");
    return -1;
  }
  if ((first & 3) != 0) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_LWM2M, 2, "NOT A DELIVER MESSAGE!!!");
    return -1;
  }
  const bool udhi = first & 0x40;
  const uint8_t digits = u.get();
  const uint32_t octets = (uint32_t(digits) + 1) / 2;
  if (2 + octets > kSmsAddressOctets) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_LWM2M, 2, "SMS originating address too long (%u digits): dropped",
                   unsigned(digits));
    std::memset(r, 0, sizeof *r);
    return -1;
  }
  uint8_t address[kSmsAddressOctets] = {};
  address[0] = uint8_t(1 + octets);
  for (uint32_t i = 0; i < 1 + octets; i++) address[1 + i] = u.get();
  u.skip(1);  // TP-PID
  const uint8_t dcs = u.get();
  u.skip(7);  // TP-SCTS
  const uint8_t udl = u.get();
  if (!u.ok) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_LWM2M, 2, "SMS transfer unit ends early");
    return -1;
  }
  if (Lwm2mSms_DecodeAddress(r->originatingAddress, sizeof r->originatingAddress, address, 2 + octets) <= 0) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_LWM2M, 2, "SMS originating address refused: dropped");
    std::memset(r, 0, sizeof *r);
    return -1;
  }
  const Lwm2mSmsCodingScheme cs = Lwm2mSms_DecodeDataCodingScheme(dcs, 1);
  r->alphabet = cs.alphabet;
  r->userDataLength = udl == 255 ? 0 : udl;
  uint32_t chars = r->userDataLength;
  if (cs.alphabet == LWM2M_SMS_ALPHABET_UCS2 && !cs.compressed) chars /= 2;
  const uint8_t *ud = unit + u.at;
  const uint32_t avail = u.left();
  // Every octet the user-data length claims must be in the unit.
  const uint32_t needed = cs.alphabet == LWM2M_SMS_ALPHABET_7BIT ? (r->userDataLength * 7u + 7) / 8 : r->userDataLength;
  if (needed > avail) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_LWM2M, 2, "SMS transfer unit ends early");
    std::memset(r, 0, sizeof *r);
    return -1;
  }
  uint32_t h = 0, w = 0;
  if (udhi && r->userDataLength) {
    *flag = cs.alphabet == LWM2M_SMS_ALPHABET_8BIT && (dcs < 0x40 || dcs >= 0xF0) ? 1 : 0;
    const uint8_t walked = Lwm2mSms_UserDataHeaderLength(ud, avail);
    h = uint32_t(walked == ud[0] ? ud[0] : walked) + 1;
    if (*flag && chars >= h + 3 && avail >= h + 3) w = 3u + ud[h + 2];
    if (h + w > needed) {
      ymra_trace_log(kLwm2mSrc, __LINE__, TC_LWM2M, 2, "SMS user-data header runs past the user data: dropped");
      std::memset(r, 0, sizeof *r);
      *flag = 0;
      return -1;
    }
  }
  if (chars)
    Lwm2mSms_UnpackUserData(r->payload, LWM2M_SMS_PAYLOAD_BYTES - 1, ud, needed, chars, h + w, cs.alphabet);
  if (*flag) r->payloadLength = uint16_t(r->userDataLength - h - w);
  return 0;
}

void startTask(LwM2MSmsRecord *r) {
  if (!r) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_LWM2M, 2, "NULL SMS struct. Nothing to do");
  } else {
    if (!g.taskStarted) {
      task_once(r);
      g.taskStarted = 1;
    }
    const uintptr_t message[2] = {reinterpret_cast<uintptr_t>(r), 0};
    if (!g.queue || ymra_os_q_tx(g.queue, message, YMRA_OS_NO_WAIT, 0) != 0) {
      ymra_trace_log(kLwm2mSrc, __LINE__, TC_LWM2M, 2, "Send message to SMSTask queue failed; error %d", -1);
      wipe(r, sizeof *r);
    }
  }
  g.taskCounter++;
}

void smsEventCallback(YMRA_SMS_HANDLE h, uint32_t event, uint16_t, void *response, void *) {
  if (!response) return;
  if (event == YMRA_SMS_EV_MESSAGE) {
    const auto *m = static_cast<const YMRA_SMS_MESSAGE *>(response);
    if (!g.countingSuspended) g.incoming = g.incoming + 1;
    if (m->index != 0xFFFFFFFFu) {
      ymra_sms_set_storage(h, m->storage);
      ymra_sms_read(h, m->index);
      return;
    }
    // A routed message: its data is a 0 byte, then the unit.
    if (!m->data || m->length < 2) return;
    auto *r = static_cast<LwM2MSmsRecord *>(ymra_os_calloc(sizeof(LwM2MSmsRecord)));
    if (!r) return;
    uint8_t flag = 0;
    const bool decoded = pduToPayload(r, m->length - 1u, m->data + 1, &flag) == 0;
    r->storageIndex = -1;
    if (m->transaction_id != 0xFFFFFFFFu) ymra_sms_send_ack(h, 1, m->transaction_id, 0, 0);
    if (decoded) startTask(r);
    else wipe(r, sizeof *r);
  } else if (event == YMRA_SMS_EV_READ) {
    const auto *m = static_cast<const YMRA_SMS_READ_RESULT *>(response);
    if (m->result != 0 || !m->data) return;
    auto *r = static_cast<LwM2MSmsRecord *>(ymra_os_calloc(sizeof(LwM2MSmsRecord)));
    if (!r) return;
    uint8_t flag = 0;
    if (pduToPayload(r, m->length, m->data, &flag) != 0 || m->index > 0x7FFF) {
      wipe(r, sizeof *r);  // refused: the message stays stored
      return;
    }
    r->storageIndex = int16_t(m->index);
    startTask(r);
  }
}

int32_t lwm2m_sms_manager_init(const char *iniPath) {
  if (iniPath) ostrel_lwm2m_appconfig_load(&g.config, iniPath);
  g.hasImei = info_text(YMRA_INFO_FACTORY_IMEI, g.imei, sizeof g.imei) ? 1 : 0;
  if (info_text(YMRA_INFO_SW_VERSION, g.version, sizeof g.version)) g.version[std::strcspn(g.version, "\r\n")] = 0;
  if (!g.mutex && ostrel_lwm2m_utils_mutex_create(&g.mutex, "smsMgrMtx", 1) != 0) g.mutex = nullptr;
  int enabled = 0;
  if (!g.sms && ymra_sms_init(&g.sms, smsEventCallback, nullptr) == 1)
    enabled = ymra_sms_enable_ind(g.sms, YMRA_SMS_EV_MESSAGE, 1);
  if (!g.lwm2m && ymra_lwm2m_init(&g.lwm2m, lwm2m_noop_cb, 0) != 1) {
    g.lwm2m = nullptr;
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_LWM2M, 2, "ymra_lwm2m_init FAIL");
  }
  return enabled == 1 ? 0 : -1;
}

// ---- commands -------------------------------------------------------------------------

int32_t smsHandleMessage(const char *text, const char *type) {
  if (!text || !type || strnlen(text, LWM2M_SMS_COMMAND_CHARS + 1) != LWM2M_SMS_COMMAND_CHARS) return 0;
  if (std::strncmp(text, kHeader, kHeaderChars) != 0 || std::strncmp(text + kHeaderChars, type, std::strlen(type)) != 0)
    return 0;
  bool known = false;
  for (const char *t : {"FA1,", "F01,", "D01,", "B01,"}) known = known || std::strncmp(type, t, kTypeChars) == 0;
  if (!known) return 0;
  Lwm2mMutexGuard lock(kLwm2mSrc, __LINE__, g.mutex);
  if (!lock.ok()) {
    g.f01Accepted = 0;
    return 1;
  }
  if (sms_fota_get_active()) {
    g.f01Accepted = 0;
    return 1;
  }
  const char *body = text + kHeaderChars + kTypeChars;
  if (std::strncmp(type, "FA1,", kTypeChars) == 0) {
    const int32_t ok = smsDecrypt(g.imei, g.version, body, type);
    sms_fota_set_active(uint8_t(ok));
    ymra_fota_sms_update_flag_set(uint8_t(ok));
  } else if (std::strncmp(type, "F01,", kTypeChars) == 0) {
    g.f01Accepted = uint8_t(smsDecrypt(g.imei, g.version, body, type));
  } else if (std::strncmp(type, "D01,", kTypeChars) == 0) {
    uint8_t row = 0;
    if (ostrel_lwm2m_utils_files_exists("vs_flag") != 0)
      LWM2M_ERROR("Incoming SMS type not managed: check module type");
    else if (isRowConfig(&row) == 1 && row)
      smsDecrypt(g.imei, g.version, body, type);
    else
      LWM2M_ERROR("Incoming SMS type not managed: check module config");
  } else {
    smsDecrypt(g.imei, g.version, body, type);
  }
  return 1;
}

int32_t base64Index(char c) {
  const char *p = c ? std::strchr(kBase64, c) : nullptr;
  return p ? int32_t(p - kBase64) : -1;
}

int32_t base64Encode(char *out, uint32_t capacity, const uint8_t *in, uint32_t length) {
  if (!out || !in || capacity < (length + 2) * 4 / 3) return -1;
  std::memset(out, 0, capacity);
  uint32_t n = 0;
  for (uint32_t i = 0; i < length; i += 3) {
    const uint32_t left = length - i;
    const uint32_t v = uint32_t(in[i]) << 16 | (left > 1 ? uint32_t(in[i + 1]) << 8 : 0) | (left > 2 ? in[i + 2] : 0);
    if (n + 4 > capacity) return -1;
    out[n++] = kBase64[(v >> 18) & 63];
    out[n++] = kBase64[(v >> 12) & 63];
    out[n++] = left > 1 ? kBase64[(v >> 6) & 63] : '=';
    out[n++] = left > 2 ? kBase64[v & 63] : '=';
  }
  return int32_t(n);
}

int32_t base64Decode(uint8_t *out, uint32_t capacity, const char *in, uint32_t length) {
  if (!out || !in) return -1;
  std::memset(out, 0, capacity);
  uint32_t n = 0, acc = 0, k = 0;
  for (uint32_t i = 0; i < length; i++) {
    const int32_t v = base64Index(in[i]);
    if (v < 0) continue;
    acc = acc << 6 | uint32_t(v);
    if (++k == 4) {
      if (n + 3 > capacity) return -1;
      out[n++] = uint8_t(acc >> 16);
      out[n++] = uint8_t(acc >> 8);
      out[n++] = uint8_t(acc);
      acc = k = 0;
    }
  }
  if (k == 3) {
    if (n + 2 > capacity) return -1;
    out[n++] = uint8_t(acc >> 10);
    out[n++] = uint8_t(acc >> 2);
  } else if (k == 2) {
    if (n + 1 > capacity) return -1;
    out[n++] = uint8_t(acc >> 4);
  }
  return int32_t(n);
}

void hexToBytes(const char *hex, uint8_t *out, uint8_t characters) {
  if (!hex || !out) return;
  for (uint8_t i = 0; i < characters / 2; i++) out[i] = ostrel_lwm2m_utils_hexpair_to_byte(hex + 2 * i);
}

void makeSmsIv(const char *imei, uint8_t iv[kIvBytes]) {
  if (!imei || !iv) return;
  char text[kIvDigits + 1] = {};
  std::snprintf(text, sizeof text, "%.15s%.9s", imei, imei);
  hexToBytes(text, iv, kIvDigits);
}

int32_t isRowConfig(uint8_t *flag) {
  if (!flag) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "isRowConfig error: invalid arg");
    return -1;
  }
  *flag = 0;
  if (getCustomization() != 1) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_GENERIC, 2, "getCustomization error");
    return 0;
  }
  g.customization[3] = 0;
  for (const char *c : kRowCodes)
    if (std::strcmp(g.customization, c) == 0) *flag = 1;
  return 1;
}

uint32_t lwm2m_sms_manager_incoming(uint8_t reset) {
  const uint32_t n = g.incoming;
  if (reset) g.incoming = 0;
  return n;
}

void lwm2m_sms_manager_suspend_counting(uint8_t suspended) { g.countingSuspended = suspended; }

}  // extern "C"
