/*
 * The IP stack's port to the kernel layer: sixteen resource mutexes taken
 * by number, signals for task wake-ups, tasks, sleeps and the clock in
 * 19.2 MHz timeticks, a zero-filling allocator and the stack's panic.
 *
 * Resource locks in use (what each guards):
 *   1  the stack's receive queue (link drivers append, netmain drains)
 *   2  the packet-buffer pools and their statistics (pkt_buf.h)
 *   3  the data paths of sockets
 *   4  the network state: interface table, routes, ARP cache, IPv4
 *      reassembly, ping requests taken by the ping task, statistics
 *   5  the table of handles application modules registered
 *   7  the DNS client; 8 the DNS proxy's queue; 9 the ping list (adding)
 *   11 the platform secure-socket objects; 12 device-information handles;
 *   14 the sensor manager.
 * Order: 4 before 1 and before 2; 9 before 4 is never taken (ping takes 9
 * alone); 4 before 7 and before 8, and nothing holding 7 or 8 takes 4. A task holding lock 4 releases it before it sleeps on a signal.
 * The mutexes are recursive: an owner may take one again (counted).
 *
 * Stack time (net_time_ms) counts 19,200 units per second, despite its
 * name; compare times by signed difference of the low 32 bits.
 */
#ifndef NET_PORT_H
#define NET_PORT_H

#include <stdint.h>

#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Selects one of the NET_RES_COUNT resource mutexes (0 to 15). */
typedef uint32_t net_resource_id;

#define NET_RES_COUNT 16u
#define NET_RES_RXQ 1u
#define NET_RES_PKT 2u
#define NET_RES_SOCKDATA 3u
#define NET_RES_NET 4u
#define NET_RES_MODHANDLES 5u
#define NET_RES_DNS 7u
#define NET_RES_DNSPROXY 8u
#define NET_RES_PING 9u

#define NET_WAIT_FOREVER 0xFFFFFFFFu
/* Timetick constants of the stack's tasks. */
#define NET_TICKS_10MS 192000u
#define NET_TICKS_100MS 1920000u
#define NET_TICKS_1S 19200000u
/* One second of stack time. */
#define NET_STACK_TIME_PER_S 19200u

int net_res_init(void);
int net_res_lock(net_resource_id id, uint32_t timeout_ticks);
int net_res_unlock(net_resource_id id);
zelt_mutex_t *net_mutex_create(void);

zelt_signal_t *net_signal_create(void);
void net_signal_destroy(zelt_signal_t *s);
int net_signal_wait_bits(zelt_signal_t *s, uint32_t mask, int clear_on_return, int wait_all,
                         uint32_t timeout_ticks);
int net_signal_wait(zelt_signal_t *s, uint32_t timeout_ticks);
int net_signal_set(zelt_signal_t *s, uint32_t bits);
int ipstack_signal_wake(zelt_signal_t *s);
void net_signal_init_copy(zelt_signal_t *slot, zelt_signal_t *scratch);
int net_signal_release(zelt_signal_t *s);

typedef void (*net_task_entry)(void *arg);
int net_task_create(net_task_entry entry, uint32_t stack_size, const char *name,
                    uint16_t priority, uint32_t spare, void *arg, zelt_thread_t *handle_out);
zelt_thread_t net_task_self(void);
void net_task_suspend(zelt_thread_t t);
void net_task_resume(zelt_thread_t t);
int net_task_exit(zelt_thread_t t);
void net_task_sleep(uint32_t timeticks);
/* One kernel tick (10 ms), whatever the conversion of timeticks gives. */
void net_task_sleep_tick(void);
void net_task_yield(void);

int net_timetick_read(uint32_t out[2]);
uint64_t net_time_ms(void);
/* Low 32 bits of stack time; deadline passed when (int32_t)(d - now) <= 0. */
uint32_t net_now(void);

void *NP_ALLOC(uint32_t size);
void NP_FREE(void *block);
void net_crit_enter(void);
void net_crit_exit(void);
void net_port_preinit(void);

/* A broken invariant of the stack: records the text in the crash record
 * and halts the simulated CPU with interrupts masked, so the watchdog
 * bites as on the chip. Never returns. */
void net_panic(const char *text) __attribute__((noreturn));

/* Random 32-bit value of the platform's random service, 0 on failure. */
uint32_t secure_random_u32(void);

#ifdef __cplusplus
}
#endif

#endif
