// The DTLS layer's empty form (lwm2m_dtls.h): a build without DTLS. The
// library name "None" makes the CoAP seam refuse requests to "coaps"
// servers before anything is built; what reaches here anyway fails.
#include "lwm2m_dtls.h"

extern "C" {

const char *DTLS_LibraryName(void) { return "None"; }
int32_t DTLS_SetNetworkSendCallback(DtlsNetworkSend) { return 0; }
int32_t DTLS_SetNetworkReadCallback(DtlsNetworkRead) { return 0; }
void DTLS_Init(void) {}
void DTLS_Reset(const struct NetworkAddress *) {}
int32_t DTLS_Encrypt(const struct NetworkAddress *, const uint8_t *, int32_t, uint8_t *, int32_t, int32_t *outLength,
                     struct NetworkSocket *) {
  if (!outLength) return -1;
  *outLength = 0;
  return 2;
}
int32_t DTLS_Decrypt(const struct NetworkAddress *, const uint8_t *, int32_t, uint8_t *, int32_t, int32_t *outLength,
                     struct NetworkSocket *) {
  if (outLength) *outLength = 0;
  return 0;
}
int32_t DTLS_MayExchange(void) { return 1; }
int32_t DTLS_ForceFullHS(struct NetworkAddress *) { return -1; }
int32_t DTLS_ForceHSResume(struct NetworkAddress *) { return -1; }
int32_t DTLS_GetHandshakeInfo(struct NetworkAddress *, uint8_t *) { return -1; }
int32_t DTLS_SetCipherSuites(const uint16_t *, int32_t) { return -1; }

}  // extern "C"
