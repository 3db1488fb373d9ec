# zelt_add_module(<name> SOURCES <c files...> [MODULE_ID <id>] [PRIORITY <p>] [STACK_SIZE <bytes>])
#
# Builds an application-module image <name>.bin in the current binary
# folder: position-independent host code with the module preamble first,
# linked with the SDK's runtime and linker script, then stripped to a flat
# image. A target <name> builds it; the image's path is in the target's
# ZELT_MODULE_IMAGE property.
#
# Module code is built with the SDK's own flags only (no sanitizers, no
# stack protector, no host C library): it runs in the module's own memory
# and reaches nothing but the kernel-call entry.
set(ZELT_SDK_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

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
            -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-tree-loop-distribute-patterns
            -fcf-protection=none -mno-red-zone -Wall -Wextra -I${ZELT_SDK_DIR}/include)
  set(objs)
  foreach(src ${ZM_SOURCES} ${ZELT_SDK_DIR}/runtime/zm_runtime.c)
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(stem ${src} NAME_WE)
    set(obj ${CMAKE_CURRENT_BINARY_DIR}/${name}_${stem}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_C_COMPILER} ${flags} -c ${abs} -o ${obj}
      DEPENDS ${abs} ${ZELT_SDK_DIR}/include/zelt_module.h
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
  add_custom_target(${name} ALL DEPENDS ${bin})
  set_target_properties(${name} PROPERTIES ZELT_MODULE_IMAGE ${bin})
endfunction()
