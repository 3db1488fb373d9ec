// Short messages from the network, on the booted image. Octet 0 bit 0
// picks what the rest of the input is.
//
// Clear: an SMS-DELIVER transfer unit as the service centre sends it,
// service centre first, in a copy of its exact size. It goes through both
// decoders of received units:
//  - the device-information service's (sms_decode with and without the
//    service centre, sms_decode_stored), whose texts must end inside their
//    fields and whose user data must fit its buffer;
//  - the LWM2M client's SMS manager (pduToPayload into its record), whose
//    decoded text then takes the roads of a received message short of
//    acting on it: the update trigger ("FOTA_START:" and the IMEI) and the
//    command SMS of each type ("VRK:" + type + Base64, checked and
//    decrypted with the module's key).
// Beyond crashes it checks that the record's sender is a terminated text
// and that its payload stays inside the record, its last byte the zero
// that ends the text the SMS task reads.
//
// Set: the 96 characters of a command as they come out of its decryption
// (fewer: zero-filled), for the command of octet 0 bits 1-2 ("F01,", "B01,"
// the bootstrap settings, "D01," the remote-SIM manager, "F01,"). With bit
// 3 set the text is sealed under the module's key, as the management
// service seals it, into its 160-character SMS, which the SMS manager
// checks, decrypts, checks for integrity and replay, and carries out;
// else (B01 and D01) it goes straight to the command's handler, counted
// for commas as the decryption's caller does. "FA1," is left out: a well
// formed one starts a firmware download.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "efs.h"
#include "fuzz_kernel.h"
#include "fuzz_task.h"
#include "lwm2m_client.h"
#include "lwm2m_port.h"
#include "lwm2m_sms.h"
#include "lwm2m_sms_manager.h"
#include "mbedtls/gcm.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_sms_push.h"
#include "sms_codec.h"
#include "ymra_info.h"
#include "ymra_sim.h"

namespace {

const char *const kCommandTypes[4] = {"F01,", "B01,", "D01,", "F01,"};

// The key-derivation constant this image is given (the setting is empty
// by default, and without it every command is refused).
constexpr char kKeyConstant[] = "0a1b2c3d4e";

// The module's command key as the SMS manager derives it: from the IMEI,
// the factory key data and the constant.
struct CommandKey {
  char imei[16] = {};
  uint8_t key[16] = {};
} g_key;

void derive_key() {
  ostrel_lwm2m_utils_files_mkdir_path(LWM2M_SMS_KEY_CONSTANT_FILE);
  const int fd = efs_open(LWM2M_SMS_KEY_CONSTANT_FILE, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0666);
  if (fd < 0 || efs_write(fd, kKeyConstant, 10) != 10) std::abort();
  efs_close(fd);
  YMRA_INFO_HANDLE *h = nullptr;
  char *imei = nullptr;
  if (ymra_info_init(&h) != 1 || ymra_info_get(h, YMRA_INFO_FACTORY_IMEI, &imei) != 1 || !imei) std::abort();
  std::snprintf(g_key.imei, sizeof g_key.imei, "%.15s", imei);
  ymra_info_deinit(h);
  uint8_t constant[5];
  hexToBytes(kKeyConstant, constant, 10);
  uint32_t n = 0;
  void *item = ymra_devdata_item_alloc(3, &n);
  if (!item || ymra_devdata_item_read(3, item, n) != 0) std::abort();
  uint8_t *key = Lwm2mSms_DeriveKey(g_key.imei, constant, static_cast<const uint8_t *>(item), 0);
  ymra_devdata_item_free(item);
  if (!key) std::abort();
  std::memcpy(g_key.key, key, sizeof g_key.key);
  Lwm2mCore_GetPort()->release(key);
}

// "VRK:" + type + the Base64 of the AES-128-GCM ciphertext of the 96
// characters and its tag, under the module's key and IV.
std::string seal(const char *plain, const char *type) {
  uint8_t iv[12], sealed[LWM2M_SMS_DECODED_BYTES];
  makeSmsIv(g_key.imei, iv);
  const std::string aad = std::string("VRK:") + type;
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  const bool ok = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, g_key.key, 128) == 0 &&
                  mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, LWM2M_SMS_PLAIN_BYTES, iv, sizeof iv,
                                            reinterpret_cast<const uint8_t *>(aad.data()), aad.size(),
                                            reinterpret_cast<const uint8_t *>(plain), sealed, LWM2M_SMS_TAG_BYTES,
                                            sealed + LWM2M_SMS_PLAIN_BYTES) == 0;
  mbedtls_gcm_free(&gcm);
  char text[LWM2M_SMS_BASE64_CHARS + 1] = {};
  if (!ok || base64Encode(text, LWM2M_SMS_BASE64_CHARS, sealed, sizeof sealed) != int32_t(LWM2M_SMS_BASE64_CHARS))
    std::abort();
  return aad + text;
}

void check_decoded(const devinfo_sms_decoded &d) {
  if (strnlen(d.smsc, sizeof d.smsc) == sizeof d.smsc || strnlen(d.addr, sizeof d.addr) == sizeof d.addr ||
      d.ud_len > sizeof d.ud)
    std::abort();
}

// Runs on the fuzz task.
void one_input(const uint8_t *data, size_t size) {
  if (data[0] & 1) {
    char plain[LWM2M_SMS_PLAIN_BYTES + 1] = {};
    std::memcpy(plain, data + 1, std::min<size_t>(size - 1, LWM2M_SMS_PLAIN_BYTES));
    const char *type = kCommandTypes[(data[0] >> 1) & 3];
    if (data[0] & 8) {
      const std::string sms = seal(plain, type);
      if (!sms.empty()) smsHandleMessage(sms.c_str(), type);
      return;
    }
    uint32_t commas = 0;
    for (uint32_t i = 0; i < LWM2M_SMS_PLAIN_BYTES && plain[i]; i++) commas += plain[i] == ',';
    if (!std::strcmp(type, "B01,")) ostrel_lwm2m_sms_command_process(commas, plain, type);
    else if (!std::strcmp(type, "D01,")) sim_remote_mgmSmsD01(commas, plain);
    return;
  }
  const std::vector<uint8_t> unit(data + 1, data + size);
  const auto len = uint32_t(size - 1);

  for (int with_smsc : {1, 0}) {
    devinfo_sms_decoded d{};
    if (sms_decode(unit.data(), len, with_smsc, &d) == 0) check_decoded(d);
  }
  devinfo_sms_read_out stored{};
  if (sms_decode_stored(unit.data(), len, &stored) == 0) check_decoded(stored.msg);

  LwM2MSmsRecord r{};
  uint8_t flag = 0;
  if (pduToPayload(&r, len, unit.data(), &flag) != 0) return;
  if (strnlen(r.originatingAddress, sizeof r.originatingAddress) == sizeof r.originatingAddress ||
      r.payloadLength >= sizeof r.payload || r.payload[sizeof r.payload - 1] != 0 ||
      (flag && r.alphabet != LWM2M_SMS_ALPHABET_8BIT))
    std::abort();
  const char *text = reinterpret_cast<const char *>(r.payload);
  ostrel_lwm2m_sms_push_is_fota_start(text, r.alphabet, "356938035643809");
  for (const char *type : {"F01,", "FA1,", "D01,", "B01,"}) smsHandleMessage(text, type);
}

}  // namespace

// After the LWM2M start, the SMS manager as a module with an agent has it
// (this image has none configured) and the command key.
void fuzz_setup() {
  fuzz_task_start(lwm2m_start_finished);
  fuzz_task_run([] {
    if (lwm2m_sms_manager_init(nullptr) != 0) std::abort();
    derive_key();
  });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 400) return 0;
  fuzz_task_run([&] { one_input(data, size); });
  return 0;
}
