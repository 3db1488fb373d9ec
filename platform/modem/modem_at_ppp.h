// Dial-up packet calls of the modem's AT parser (modem_at_ppp.cpp): behind
// CONNECT of ATD*99# the channel's far end is a PPP peer (ppp_peer.h) that
// carries the context's IP over a link of the packet bridge, the same
// network a data call of that context uses.
//
// Threads: everything here runs on the AT worker thread, except the
// network's packets, which the bridge's link thread puts into the
// channel's inbox (a leaf lock, bounded) and announces with the wake
// function; the worker then calls service().
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace modem_at::ppp {

// What a dial string (after ATD, upper case, no spaces) asks for: not a
// packet dial, a packet dial (cid 0: the default context), or a packet
// dial that cannot be (an unknown layer-2 protocol, a bad cid).
enum class Dial { kOther, kPacket, kBad };
Dial parse_dial(const std::string &d, int &cid);

using HostSink = std::function<void(const std::string &bytes)>;
// Called from the link's thread when the channel's inbox got a packet.
void set_wake(void (*wake)(uint32_t ch));

// Sets the call of channel ch up on context cid (0: the default): a free
// link with a host side, its addresses, the context marked active. false
// (nothing kept) when it cannot be. start() sends the peer's first
// request (after CONNECT).
bool open(uint32_t ch, int cid, HostSink to_host);
void start(uint32_t ch);
bool active(uint32_t ch);
void input(uint32_t ch, const std::string &bytes);
// The network's packets that wait, and the peer's timers. Outside online
// data (the call in online command state) the host's line is for
// commands: the network's packets are dropped and counted, and the
// peer's retransmissions wait.
void service(uint32_t ch, bool online);
// The peer ended the call (LCP terminated or failed).
bool ended(uint32_t ch);
// Ends the call: the link is released and the context inactive; with
// tell_host the peer first sends its Terminate-Request.
void close(uint32_t ch, bool tell_host);
// Milliseconds until the earliest timer of any call; -1 for none.
int64_t next_timeout_ms();
// "modem ppp": each channel's call as JSON members.
std::string describe();

}  // namespace modem_at::ppp
