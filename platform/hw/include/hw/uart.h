/*
 * UART cores of the application processor.
 *
 * Five register-level UART controllers (the fifth carries the debug console), each with a 192-byte receive FIFO
 * and a 192-byte transmit FIFO, receive and transmit watermarks, a stale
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
#define HW_UART_FIFO_BYTES 192u

/* ---- registers (offsets in the window) ---------------------------------- */
#define HW_UART_MR 0x00u        /* character format: bits 0-1 parity, 2-3 stop, 4-5 bits (0..3 = 5..8) */
#define HW_UART_CLK_HZ 0x04u    /* UART clock frequency the clock controller set */
#define HW_UART_CLKDIV 0x08u    /* clock cycles per bit; rate = CLK_HZ / CLKDIV */
#define HW_UART_CTRL 0x0Cu      /* HW_UART_CTRL_* */
#define HW_UART_RFR_THRESH 0x10u /* automatic RFR deasserts at this receive FIFO level */
#define HW_UART_RXWM 0x14u      /* receive watermark: RXLEV while count >= RXWM (RXWM > 0) */
#define HW_UART_TXWM 0x18u      /* transmit watermark: TXLEV while count <= TXWM */
#define HW_UART_STALE 0x1Cu     /* stale timeout in character times */
#define HW_UART_IMR 0x20u       /* interrupt enables (HW_UART_INT_*) */
#define HW_UART_ISR 0x24u       /* interrupt status; write 1 to clear a latched bit */
#define HW_UART_SR 0x28u        /* status (HW_UART_SR_*) */
#define HW_UART_CMD 0x2Cu       /* write HW_UART_CMD_* */
#define HW_UART_RXFIFO 0x30u    /* read: next byte in bits 0-7; 0 when empty */
#define HW_UART_TXFIFO 0x34u    /* write: bits 0-7 into the FIFO (dropped when full) */
#define HW_UART_RX_COUNT 0x38u  /* bytes in the receive FIFO */
#define HW_UART_TX_COUNT 0x3Cu  /* bytes in the transmit FIFO and shifter */
#define HW_UART_SNAP 0x40u      /* bytes received since the last HW_UART_CMD_RX_XFER_RESET */
#define HW_UART_FIFO_SIZE 0x44u /* receive FIFO bytes in bits 0-15, transmit in 16-31 */
#define HW_UART_TX_XFER 0x48u   /* transfer count: TXREADY once this many bytes were written */
#define HW_UART_OVERRUNS 0x4Cu  /* bytes lost to overrun since power-on (read-only) */
#define HW_UART_DMA 0x50u       /* HW_UART_DMA_*: the core moves bytes through its BAM pipes */

#define HW_UART_DMA_RX 0x1u
#define HW_UART_DMA_TX 0x2u
#define HW_UART0_BAM_RX_PIPE 1u
#define HW_UART0_BAM_TX_PIPE 0u

#define HW_UART_CTRL_RX_EN 0x01u
#define HW_UART_CTRL_TX_EN 0x02u
#define HW_UART_CTRL_LOOPBACK 0x04u
#define HW_UART_CTRL_CTS_FLOW 0x08u /* the transmitter waits while CTS is inactive */
#define HW_UART_CTRL_AUTO_RFR 0x10u /* RFR follows the receive FIFO level */
#define HW_UART_CTRL_RFR 0x20u      /* manual RFR level when not automatic (1 asserted) */

#define HW_UART_INT_TXLEV 0x001u
#define HW_UART_INT_RXSTALE 0x002u
#define HW_UART_INT_RXLEV 0x004u
#define HW_UART_INT_TXREADY 0x008u
#define HW_UART_INT_RXBREAK_START 0x010u
#define HW_UART_INT_RXBREAK_END 0x020u
#define HW_UART_INT_CTS_CHANGE 0x040u
#define HW_UART_INT_TXEMPTY 0x080u  /* latched when FIFO and shifter become empty */
#define HW_UART_INT_RX_EDGE 0x100u  /* a start bit arrived (wake on receive) */
/* Bits computed from levels; every other bit is latched until cleared. */
#define HW_UART_INT_LEVEL_BITS (HW_UART_INT_TXLEV | HW_UART_INT_RXLEV)

#define HW_UART_SR_RXRDY 0x001u
#define HW_UART_SR_RXFULL 0x002u
#define HW_UART_SR_TXRDY 0x004u   /* transmit FIFO not full */
#define HW_UART_SR_TXEMT 0x008u   /* transmit FIFO and shifter empty */
#define HW_UART_SR_OVERRUN 0x010u /* sticky until HW_UART_CMD_RESET_ERROR */
#define HW_UART_SR_PAR_FRAME 0x020u
#define HW_UART_SR_RFR 0x040u     /* RFR output asserted */
#define HW_UART_SR_CTS 0x080u     /* CTS input active */
#define HW_UART_SR_RX_BREAK 0x100u /* the receive line is held in break */

#define HW_UART_CMD_RESET_RX 1u      /* empties the receive FIFO */
#define HW_UART_CMD_RESET_TX 2u      /* empties the transmit FIFO and shifter */
#define HW_UART_CMD_RESET_ERROR 3u   /* clears overrun and parity/framing */
#define HW_UART_CMD_BREAK_START 4u
#define HW_UART_CMD_BREAK_STOP 5u
#define HW_UART_CMD_RX_XFER_RESET 6u /* snapshot count to 0, re-arms the stale timer */
#define HW_UART_CMD_RX_DMA_FLUSH 7u  /* ends the receive DMA transfer with the bytes it holds */

/* ---- host side --------------------------------------------------------- */
/* Chooses the far end of UART port (1 to 5): "pty" (default), "tcp:PORT"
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
void hw_uart_set_dtr(int port, int asserted);  /* wired to the DTR GPIOs (first UART) */
/* Bytes as if the far end sent them (tests without a host side). */
int hw_uart_inject_rx(int port, const void *data, size_t len);

typedef struct hw_uart_info {
  uint32_t ctrl, imr, isr, sr;
  uint32_t rx_count, tx_count;
  uint32_t rate;              /* bits per second, 0 when the divider is 0 */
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
