/*
 * NAT for IPv4 between the LAN ("ecm5") and a data call: settings the
 * mobile access point (or nettest) uses, the entry listing and counters.
 * nat.cpp says what is translated and how; IPv4 input offers every
 * received datagram to it. Addresses in network order, ports host order.
 */
#ifndef NET_NAT_H
#define NET_NAT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NAT_DEFAULT_MAX_ENTRIES 256u

/* enabled 1 on; the LAN and WAN addresses and masks are taken from the
 * interfaces in those slots as they are now. */
void nat_set_interfaces(int enabled, int lan_slot, int wan_slot);
/* Unsolicited inbound traffic goes to `host` while flag is 1. */
void nat_set_dmz(uint32_t host, int flag);
/* At most this many entries (0: the default); a new flow beyond is
 * dropped and counted. */
void nat_set_max_entries(uint32_t max);
/* Every entry freed, everything back to its start value but the cap. */
void nat_reset(void);

typedef struct nat_entry_info {
  uint8_t proto, state;
  uint32_t private_addr;
  uint16_t private_port;
  uint32_t public_addr;
  uint16_t public_port;
  uint32_t remote_addr;
  uint16_t remote_port;
  uint32_t idle_s;
  uint32_t packets_out, packets_in;
} nat_entry_info;
/* Entry `index` (newest first): 0, or -1 past the end. */
int nat_entry_get(int index, nat_entry_info *out);

enum nat_stat_word {
  NAT_STAT_ENTRIES, NAT_STAT_ENTRIES_MADE, NAT_STAT_FULL_DROPS, NAT_STAT_TRANSLATED, NAT_STAT_PASSED,
  NAT_STAT_DROPS, NAT_STAT_TOO_BIG, NAT_STAT_AGED,
  /* The FTP gateway: announcements rewritten, and ones naming an address
   * other than their sender's, passed untouched. */
  NAT_STAT_FTP_REWRITES, NAT_STAT_FTP_REFUSED, NAT_STAT_WORDS
};
void nat_stats_get(uint32_t out[NAT_STAT_WORDS]);

#ifdef __cplusplus
}
#endif

#endif
