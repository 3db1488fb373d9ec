# zelt_add_module(<name> SOURCES <c files...> [MODULE_ID <id>] [PRIORITY <p>] [STACK_SIZE <bytes>])
#
# Builds an application-module image <name>.bin in the current binary
# folder: position-independent host code with the module preamble first,
# linked with the SDK's runtime and linker script, then stripped to a flat
# image. A target <name> builds it; the image's path is in the target's
# ZELT_MODULE_IMAGE property.
#
# It also signs the image: <name>.signed.elf is the flat image wrapped in an
# ELF module image whose hash segment holds an HMAC-SHA-256 of it under the
# key file ZELT_MODULE_SIGNING_KEY names (sdk/keys/module_dev.key, the
# development key the secure world stand-in checks with, by default). Its
# path is in the target's ZELT_MODULE_SIGNED_IMAGE property. The module
# manager has the secure world check such an image before it starts it.
#
# Module code is built with the SDK's own flags only (no sanitizers, no
# stack protector, no host C library): it runs in the module's own memory
# and reaches nothing but the kernel-call entry.
set(ZELT_SDK_DIR ${CMAKE_CURRENT_LIST_DIR}/..)
set(ZELT_MODULE_SIGNING_KEY "${ZELT_SDK_DIR}/keys/module_dev.key" CACHE FILEPATH
    "Key file (64 hexadecimal digits) with which module images are signed and checked")
if(NOT TARGET zelt_module_sign)
  add_executable(zelt_module_sign ${ZELT_SDK_DIR}/tools/zelt_module_sign.c)
endif()

function(zelt_add_module name)
  cmake_parse_arguments(ZM "" "MODULE_ID;PRIORITY;STACK_SIZE" "SOURCES" ${ARGN})
  if(NOT ZM_MODULE_ID)
    set(ZM_MODULE_ID 0x1)
  endif()
  if(NOT ZM_PRIORITY)
    set(ZM_PRIORITY 150)
  endif()
  if(NOT ZM_STACK_SIZE)
    set(ZM_STACK_SIZE 16384)
  endif()
  set(flags -O2 -fPIE -fvisibility=hidden -ffreestanding -fno-builtin -nostdlib -fno-stack-protector
            -fno-asynchronous-unwind-tables -fno-unwind-tables
            -fcf-protection=none -mno-red-zone -Wall -Wextra -I${ZELT_SDK_DIR}/include)
  # GCC turns copy loops into memcpy calls, which a freestanding module
  # does not have; clang has no such switch.
  if(CMAKE_C_COMPILER_ID STREQUAL "GNU")
    list(APPEND flags -fno-tree-loop-distribute-patterns)
  endif()
  set(objs)
  foreach(src ${ZM_SOURCES} ${ZELT_SDK_DIR}/runtime/zm_runtime.c)
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(stem ${src} NAME_WE)
    set(obj ${CMAKE_CURRENT_BINARY_DIR}/${name}_${stem}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_C_COMPILER} ${flags} -c ${abs} -o ${obj}
      DEPENDS ${abs} ${ZELT_SDK_DIR}/include/zelt_module.h ${ZELT_SDK_DIR}/include/zm_diag_table.h
      COMMENT "Module ${name}: ${stem}.c" VERBATIM)
    list(APPEND objs ${obj})
  endforeach()
  set(elf ${CMAKE_CURRENT_BINARY_DIR}/${name}.elf)
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin)
  find_program(ZELT_LD ld REQUIRED)
  find_program(ZELT_OBJCOPY objcopy REQUIRED)
  add_custom_command(OUTPUT ${bin}
    COMMAND ${ZELT_LD} -pie --no-dynamic-linker -z norelro -z noexecstack --no-warn-rwx-segments
            --defsym=ZM_MODULE_ID=${ZM_MODULE_ID} --defsym=ZM_PRIORITY=${ZM_PRIORITY}
            --defsym=ZM_STACK_SIZE=${ZM_STACK_SIZE} -T ${ZELT_SDK_DIR}/runtime/module.ld ${objs} -o ${elf}
    COMMAND ${ZELT_OBJCOPY} -O binary ${elf} ${bin}
    DEPENDS ${objs} ${ZELT_SDK_DIR}/runtime/module.ld
    COMMENT "Module image ${name}.bin" VERBATIM)
  set(signed ${CMAKE_CURRENT_BINARY_DIR}/${name}.signed.elf)
  add_custom_command(OUTPUT ${signed}
    COMMAND zelt_module_sign ${ZELT_MODULE_SIGNING_KEY} ${bin} ${signed}
    DEPENDS ${bin} zelt_module_sign ${ZELT_MODULE_SIGNING_KEY}
    COMMENT "Signed module image ${name}.signed.elf" VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${bin} ${signed})
  set_target_properties(${name} PROPERTIES ZELT_MODULE_IMAGE ${bin} ZELT_MODULE_SIGNED_IMAGE ${signed})
endfunction()
