/*
 * nettest's secure-socket commands: the platform secure-socket service
 * (plix_ssl.h) one call a command, each answering the call's status first
 * (i32), fields little-endian after the echoed header (nettest.h).
 *
 *  96 tls_obj     u8 what (0 new, 1 free), u32 value (role, or handle)
 *                                                 -> i32 handle or status
 *  97 tls_cred    u8 what (0 convert and store, 1 load), u8 type, u16 len1,
 *                 u32 object, char name[64], u8 data[] (type 1: len1 bytes of
 *                 certificate PEM, then the key PEM; type 2: one PEM
 *                 certificate; type 3: the "identity:hexkey" lines)
 *                                                 -> i32 status
 *  98 tls_con     u8 what (0 new, 1 attach a socket, 2 shutdown), u32 a
 *                 (object or connection), u32 b (transport or socket)
 *                                                 -> i32 handle or status
 *  99 tls_config  u32 connection, u16 protocol, u16 suites[8], u8 policy[67],
 *                 u16 max_fragment, u16 negotiation_off, char server_name[64]
 *                                                 -> i32 status
 * 110 tls_option  u32 connection, u32 id, u32 length, u8 value[length]
 *                                                 -> i32 status
 * 111 tls_connect u32 connection, u8 accept       -> i32 status (blocks for the
 *                                                    handshake, at most its timeout)
 * 112 tls_write   u32 connection, u32 count, u8 data[] (count bytes repeat
 *                 the given data, at most NETTEST_TLS_WRITE_MAX)
 *                                                 -> i32 status
 * 113 tls_read    u32 connection, u32 max (at most NETTEST_TLS_READ_MAX),
 *                 u32 wait_ms (at most NETTEST_TLS_WAIT_MAX_MS)
 *                                                 -> i32 bytes read or status,
 *                                                    u8 data[bytes]
 */
#ifndef NETTEST_TLS_H
#define NETTEST_TLS_H

#ifdef __cplusplus
extern "C" {
#endif

enum nettest_tls_cmd {
  NETTEST_TLS_OBJ = 96, NETTEST_TLS_CRED = 97, NETTEST_TLS_CON = 98, NETTEST_TLS_CONFIG = 99,
  NETTEST_TLS_OPTION = 110, NETTEST_TLS_CONNECT = 111, NETTEST_TLS_WRITE = 112, NETTEST_TLS_READ = 113
};
#define NETTEST_TLS_WRITE_MAX (1u << 20)
#define NETTEST_TLS_READ_MAX 1024u
#define NETTEST_TLS_WAIT_MAX_MS 15000u

void nettest_tls_register(void);

#ifdef __cplusplus
}
#endif
#endif
