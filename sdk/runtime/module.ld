/* Layout of an application-module image: the preamble first, then code,
 * read-only data, data and the relocations the start-up code applies; the
 * zero-filled data follows the image at 64 bytes. The preamble's words are
 * those the module manager reads (see rtos_module.h). */
ENTRY(_zm_start)
SECTIONS {
  . = 0;
  .preamble : {
    __zm_image_start = .;
    LONG(0x4D4F4455)                           /*   0 "MODU" */
    LONG(1) LONG(0)                            /*   4 version */
    LONG(128)                                  /*  12 preamble size */
    LONG(ZM_MODULE_ID)                         /*  16 application id */
    LONG(1)                                    /*  20 properties: own address space */
    LONG(_zm_start - __zm_image_start)         /*  24 start entry */
    LONG(0)                                    /*  28 stop entry */
    LONG(ZM_PRIORITY) LONG(ZM_PRIORITY)        /*  32 start thread */
    LONG(ZM_STACK_SIZE)                        /*  40 */
    LONG(ZM_PRIORITY) LONG(ZM_PRIORITY)        /*  44 callback thread */
    LONG(ZM_STACK_SIZE)                        /*  52 */
    LONG(__zm_file_end - __zm_image_start)     /*  56 code size */
    LONG(__zm_bss_end - __zm_bss_start)        /*  60 data size */
    LONG(64)                                   /*  64 code alignment */
    LONG(0)                                    /*  68 extra code */
    . = 120;
    LONG(ZM_MODULE_ID)                         /* 120 module id */
    LONG(0)
  }
  .text : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data.rel.ro : { *(.data.rel.ro .data.rel.ro.*) }
  .data : { *(.data .data.*) }
  .got : { *(.got) *(.got.plt) }
  .rela.dyn : { __zm_rela_start = .; *(.rela.*) __zm_rela_end = .; }
  .zm_end : { LONG(0x444E455A) }               /* "ZEND": the image ends here */
  __zm_file_end = .;
  .bss ALIGN(64) (NOLOAD) : { __zm_bss_start = .; *(.bss .bss.* COMMON) __zm_bss_end = .; }
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.interp) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.dynamic) }
}
