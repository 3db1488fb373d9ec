// Between the service's front (lwm2mtest.cpp: the table, the task, the
// hand-over) and its commands (lwm2mtest_work.cpp). Nothing outside
// lwm2mtest includes it.
#ifndef LWM2MTEST_INTERNAL_H
#define LWM2MTEST_INTERNAL_H

#include <cstdint>

struct Lwm2mContext;

namespace lwm2mtest {

constexpr uint32_t kBodyMax = 32 + 2 + 1024 + 8 * 64;  // the largest answer body

// Runs one command on the service's task: the request's fields (after the
// 4-byte header) in, the answer's body out; its length.
uint32_t run(uint16_t cmd, const uint8_t *in, uint32_t in_len, uint8_t *out);

// The exact field length a command's request must have, or -1 for a
// command whose length the fields themselves give (req, at least
// kReqFields).
int32_t fixed_length(uint16_t cmd);
constexpr uint32_t kReqFields = 18;

// The CoAP instance of the service's task (lwm2mtest_coap.cpp): the coap
// command's answer body, whether it runs, and one wait of the task on its
// sockets with the processing step after it.
uint32_t coap(const uint8_t *in, uint8_t *out, ::Lwm2mContext *client);
bool coap_active();
void coap_poll();
// Stops the instance before the client it serves goes.
void coap_forget_client();

}  // namespace lwm2mtest

#endif
