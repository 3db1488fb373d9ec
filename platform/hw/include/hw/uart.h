/*
 * UART cores of the application processor.
 *
 * Five register-level UART controllers (the fifth carries the debug console), each with a 512-byte word
 * FIFO memory split between receiver and transmitter, receive and transmit watermarks, a stale
 * timer, status bits, break, internal loopback and the flow-control lines
 * (the module's ready-to-receive output RFR, the clear-to-send input CTS).
 * Each core raises its interrupt line while an unmasked interrupt status
 * bit is set.
 *
 * Host side: the far end of each UART's wires is a pseudo-terminal
 * (default), a TCP listener on loopback, or the process's stdio. A device
 * model thread moves bytes between the host and the FIFOs at the configured
 * bit rate (paced by the counter clock; in virtual time bytes take no time),
 * and keeps the kernel from skipping virtual time while bytes are in
 * flight. The far end honours the module's RFR line: it holds bytes back
 * while RFR is deasserted. A host that stops reading holds the transmitter
 * once 64 KiB wait for it, so nothing the firmware sends is lost. With RFR held asserted by hand a burst past the
 * receive FIFO's depth sets the overrun status. A pseudo-terminal carries
 * no modem lines, so the far end's RTS (seen as CTS), DTR and break come
 * from the control socket.
 */
#ifndef HW_UART_H
#define HW_UART_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HW_UART_COUNT 5u
/* Register windows and interrupt lines, index 0 to 4. */
#define HW_UART0_BASE 0x078AF000u
#define HW_UART1_BASE 0x078B0000u
#define HW_UART2_BASE 0x078B1000u
#define HW_UART3_BASE 0x078B2000u
#define HW_UART4_BASE 0x078B3000u  /* the debug console's */
#define HW_UART0_IRQ 139u
#define HW_UART1_IRQ 140u
#define HW_UART2_IRQ 151u
#define HW_UART3_IRQ 152u
#define HW_UART4_IRQ 153u
#define HW_UART_WINDOW_BYTES 0x1000u

/* ---- registers (offsets in the window) ----------------------------------
 * The FIFOs move 32-bit words, little endian (byte i in bits 8i to 8i+7).
 * The FIFO memory holds 2^HW_UART_FIFO_SIZE words, split by HW_UART_TX_DEPTH
 * between the transmitter and the receiver. Word counts in the fill
 * registers read as words = bits 0-6 plus bits 14 up shifted to bit 7. */
#define HW_UART_FLOW 0x000u      /* bits 0-5 and 8 up: automatic RFR level in words - 1 (low six
                                  * bits, then the rest from bit 8); HW_UART_FLOW_* */
#define HW_UART_FORMAT 0x004u    /* bits 0-1 parity, 2-3 character length, 4-5 stop bits;
                                  * bits 7 and 10 (set together): internal loopback; bit 8 kept */
#define HW_UART_STALE 0x018u     /* stale timeout in character times: bits 0-4, the rest from bit 7 */
#define HW_UART_TX_WM 0x01Cu     /* TXLEV while the transmit fill is at most this many words */
#define HW_UART_RX_WM 0x020u     /* RXLEV while the receive fill is above this many words */
#define HW_UART_DMA 0x034u       /* HW_UART_DMA_*: the core moves bytes through its BAM pipes */
#define HW_UART_ENABLES 0x03Cu   /* bits 2-5 kept */
#define HW_UART_TX_XFER 0x040u   /* transmit transfer length in bytes: each word written takes
                                  * min(4, bytes left) bytes; TXREADY once none are left. With no
                                  * transfer armed a word takes 4 bytes. */
#define HW_UART_TX_DEPTH 0x044u  /* transmit FIFO words; the receiver has the rest */
#define HW_UART_TX_FILL 0x04Cu   /* words in the transmit FIFO (encoded as above) */
#define HW_UART_RX_FILL 0x050u   /* words in the receive FIFO (encoded as above) */
#define HW_UART_BAUD 0x0A0u      /* input clock cycles per bit; the input clock is the core's branch
                                  * ("gcc_blsp1_uart<n>_apps_clk", n 1 to 4) while it runs, else
                                  * HW_UART_FIXED_CLOCK_HZ, sampled when the code is written and
                                  * when the core is enabled */
#define HW_UART_SR 0x0A4u        /* status (HW_UART_SR_*) */
#define HW_UART_CMD 0x0A8u       /* write HW_UART_CMD_* */
#define HW_UART_ISR 0x0ACu       /* interrupt status before the mask (HW_UART_IRQ_*) */
#define HW_UART_IMR 0x0B0u       /* interrupt mask: 1 enables */
#define HW_UART_MISR 0x0B4u      /* interrupt status after the mask */
#define HW_UART_SNAP 0x0BCu      /* bytes received in the current transfer; frozen at the stale
                                  * event until HW_UART_CMD_RESET_STALE */
#define HW_UART_FIFO_SIZE 0x0DCu /* bits 0-3: the FIFO memory's words as a power of two */
#define HW_UART_TX_FIFO 0x100u   /* word writes */
#define HW_UART_RX_FIFO 0x140u   /* word reads (0 when no word is ready) */
#define HW_UART_VIEWPORT 0x1B4u  /* bit 0 go/busy: a write completes at once */
/* Every other offset reads back what was written. */

#define HW_UART_FIXED_CLOCK_HZ 7372800u
#define HW_UART_FIFO_WORDS_LOG2 7u
#define HW_UART_FIFO_WORDS (1u << HW_UART_FIFO_WORDS_LOG2)
#define HW_UART_TX_DEPTH_DEFAULT (HW_UART_FIFO_WORDS / 2)
#define HW_UART_FIFO_BYTES (HW_UART_FIFO_WORDS * 4u) /* the FIFO memory: more than either side holds */

#define HW_UART_FLOW_CTS 0x40u      /* the transmitter waits while CTS is inactive */
#define HW_UART_FLOW_AUTO_RFR 0x80u /* RFR deasserts at the level's bytes in the receive FIFO */
#define HW_UART_FORMAT_LOOPBACK 0x480u

#define HW_UART_DMA_RX 0x1u
#define HW_UART_DMA_TX 0x2u
#define HW_UART0_BAM_RX_PIPE 1u
#define HW_UART0_BAM_TX_PIPE 0u

/* Interrupt status and mask bits. */
#define HW_UART_IRQ_TXLEV 0x001u
#define HW_UART_IRQ_RX_EDGE 0x002u  /* a start bit arrived (wake on receive) */
#define HW_UART_IRQ_RXSTALE 0x008u  /* the line went quiet: the partial word is pushed, the
                                     * snapshot frozen */
#define HW_UART_IRQ_RXLEV 0x010u
#define HW_UART_IRQ_CTS_CHANGE 0x020u
#define HW_UART_IRQ_TXREADY 0x080u
#define HW_UART_IRQ_TXEMPTY 0x200u  /* latched when FIFO and shifter become empty */
#define HW_UART_IRQ_RXBREAK_START 0x400u
#define HW_UART_IRQ_RXBREAK_END 0x800u

/* Status bits. */
#define HW_UART_SR_RXRDY 0x001u
#define HW_UART_SR_RXFULL 0x002u
#define HW_UART_SR_TXRDY 0x004u    /* transmit FIFO not full */
#define HW_UART_SR_TXEMT 0x008u    /* transmit FIFO and shifter empty */
#define HW_UART_SR_OVERRUN 0x010u  /* sticky until HW_UART_CMD_RESET_ERROR */
#define HW_UART_SR_PAR_FRAME 0x020u
#define HW_UART_SR_RX_BREAK 0x040u /* the receive line is held in break */
#define HW_UART_SR_CTS 0x080u      /* CTS input active */
#define HW_UART_SR_RFR 0x100u      /* RFR output asserted */

#define HW_UART_CMD_RX_ENABLE 1u
#define HW_UART_CMD_RX_DISABLE 2u
#define HW_UART_CMD_TX_ENABLE 4u
#define HW_UART_CMD_TX_DISABLE 8u
#define HW_UART_CMD_RESET_RX 16u     /* empties the receive FIFO, the snapshot to 0 */
#define HW_UART_CMD_RESET_TX 32u     /* empties the transmit FIFO and shifter */
#define HW_UART_CMD_RESET_ERROR 48u  /* clears overrun and parity/framing */
#define HW_UART_CMD_RESET_LINE_IRQ 64u /* clears RXBREAK_START, RXBREAK_END and RX_EDGE */
#define HW_UART_CMD_BREAK_START 80u
#define HW_UART_CMD_BREAK_STOP 96u
#define HW_UART_CMD_RESET_STALE 128u /* clears RXSTALE and starts the next transfer with the bytes
                                      * that came after the stale event */
#define HW_UART_CMD_STALE_ON 208u
#define HW_UART_CMD_STALE_OFF 224u
#define HW_UART_CMD_RFR_ASSERT 256u  /* manual RFR level when not automatic */
#define HW_UART_CMD_RFR_DEASSERT 512u
#define HW_UART_CMD_RESET_CTS_IRQ 768u
#define HW_UART_CMD_AUTO_RFR_ON 1280u  /* sets HW_UART_FLOW_AUTO_RFR */
#define HW_UART_CMD_AUTO_RFR_OFF 1536u
#define HW_UART_CMD_RESET_TX_IRQ 2080u /* clears TXREADY and TXEMPTY */
#define HW_UART_CMD_RX_DMA_FLUSH 2128u /* ends the receive DMA transfer with the bytes it holds */
#define HW_UART_CMD_TX_FLUSH 2144u     /* accepted; nothing to do */

/* hw_uart_info's ctrl word: the core's state as the registers set it. */
#define HW_UART_CTRL_RX_EN 0x01u
#define HW_UART_CTRL_TX_EN 0x02u
#define HW_UART_CTRL_LOOPBACK 0x04u
#define HW_UART_CTRL_CTS_FLOW 0x08u
#define HW_UART_CTRL_AUTO_RFR 0x10u
#define HW_UART_CTRL_RFR 0x20u

/* ---- host side --------------------------------------------------------- */
/* Chooses the far end of UART port (1 to 5): "pty" (default),
 * "ptyfd:<master>,<slave>" (a pty this process was handed), "tcp:PORT"
 * (listener on 127.0.0.1) or "stdio". Takes effect at once (an open host
 * side is replaced). 0, or -1 for a bad port or spec, or when the pty or
 * listener cannot be made. Without a call, a pty is made when the firmware
 * first enables the core. */
int hw_uart_configure_host(int port, const char *spec);
/* The pty's descriptors (master, and the slave the model holds open) of
 * port 1 to 5, kept open across an exec: 0, or -1 when its far end is no
 * pty. The program that runs next takes them with the host setting
 * "ptyfd:<master>,<slave>", so the host keeps the same pty. */
int hw_uart_keep_pty(int port, int *master, int *slave);
/* Path of the pty (or "tcp:PORT", "stdio") of port 1 to 5; "" when none. */
const char *hw_uart_host_path(int port);
/* Stops every host thread and closes the host side (process exit, tests). */
void hw_uart_shutdown(void);

/* Far-end lines, as the control socket sets them (port 1 to 5). */
void hw_uart_set_cts(int port, int active);    /* the far end's RTS */
void hw_uart_set_break(int port, int on);      /* the far end holds the line in break */
void hw_uart_set_dtr(int port, int asserted);  /* wired to the DTR GPIOs (first UART; the third's to
                                                * GPIO 53, asserted from power-on) */
/* Bytes as if the far end sent them (tests without a host side). */
int hw_uart_inject_rx(int port, const void *data, size_t len);

typedef struct hw_uart_info {
  uint32_t ctrl, imr, isr, sr;
  uint32_t rx_count, tx_count;
  uint32_t rate;              /* bits per second, 0 when the divider is 0 */
  uint32_t clock_hz;          /* the input clock the rate comes from */
  uint32_t rx_bytes, tx_bytes; /* moved since power-on */
  uint32_t overruns;
  uint32_t breaks_sent;       /* break starts the firmware issued */
  uint8_t rfr, cts, dtr, in_break, tx_break, loopback;
} hw_uart_info;
/* 0, or -1 for a bad port. */
int hw_uart_get_info(int port, hw_uart_info *out);

/* Registers the register windows and the serial block's BAM with the
 * cores as its far end (hw_board_init calls it). */
void hw_uart_models_add(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* Control-socket commands "uart <n> dtr|cts|break|info ...", "gpio ...";
 * the program calls this once before serving the control socket. */
void hw_uart_register_control_commands();
#endif

#endif
