// The empty forms of the services still to come (ostrel_lwm2m_forms.h),
// all in this one file: what the agents do without them.
#include "ostrel_lwm2m_forms.h"

extern "C" {

// ---- DTLS: the PSK on the endpoints is not set from here.
int32_t KiriStaticClient_SetPskOnEndpoints(void *, const char *, const uint8_t *, uint32_t) { return 0; }

}  // extern "C"
