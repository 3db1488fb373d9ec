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
//    decrypted with the module's key, refused without one).
// Beyond crashes it checks that the record's sender is a terminated text
// and that its payload stays inside the record, its last byte the zero
// that ends the text the SMS task reads.
//
// Set: the 96 characters of a command SMS as they come out of its
// decryption (fewer: zero-filled), for the command of octet 0 bit 1
// ("B01," the bootstrap settings, else "D01," the remote-SIM manager),
// counted for commas as the decryption's caller does.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_kernel.h"
#include "fuzz_task.h"
#include "lwm2m_client.h"
#include "lwm2m_sms.h"
#include "lwm2m_sms_manager.h"
#include "ostrel_lwm2m_sms_push.h"
#include "sms_codec.h"
#include "ymra_sim.h"

namespace {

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
    uint32_t commas = 0;
    for (uint32_t i = 0; i < LWM2M_SMS_PLAIN_BYTES && plain[i]; i++) commas += plain[i] == ',';
    if (data[0] & 2) ostrel_lwm2m_sms_command_process(commas, plain, "B01,");
    else sim_remote_mgmSmsD01(commas, plain);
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

// The LWM2M start has set up the SMS manager and the agent's files.
void fuzz_setup() { fuzz_task_start(lwm2m_start_finished); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 400) return 0;
  fuzz_task_run([&] { one_input(data, size); });
  return 0;
}
