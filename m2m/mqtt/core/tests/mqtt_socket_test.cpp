// The socket layer in the booted image (link 0 on a TUN in the test's own
// namespace): a read whose socket a disconnect on another task closed
// after the read had begun.
#include <gtest/gtest.h>

#include "mqtt_client.h"
#include "own_netns.h"
#include "tun_image.h"
#include "ymra_socket.h"

namespace {

// The disconnect closes the socket before it writes -1 into the context:
// a read that finds the socket gone ends at once as a closed connection
// (0), where it used to select over empty sets and sleep out its whole
// time-out (the receive task then outlived its disconnect's wait for it).
TEST(MqttSocket, ReadOfASocketClosedUnderItEndsAtOnce) {
  EXPECT_EQ(testsupport::run_in_tun_image([] {
              MqttNet net{};
              ASSERT_EQ(MqttClientNet_Init(&net, nullptr), 0);
              auto *ctx = static_cast<MqttSocketCtx *>(net.context);
              ctx->fd = ymra_socket_bsd_socket(YMRA_AF_INET, 1, YMRA_IPPROTO_TCP);
              ASSERT_GE(ctx->fd, 0);
              ymra_socket_bsd_close(ctx->fd);
              uint8_t b[2];
              EXPECT_EQ(net.read(ctx, b, 2, 5000), 0);
              ctx->fd = -1;
              MqttClientNet_DeInit(&net);
            }),
            "");
}

}  // namespace
