# The host's crypto library for one executable or the other: OpenSSL::Crypto
# links libcrypto's archive into a target whose FW_STATIC_HOST_LIBS property
# is on (appsimage outside sanitizer builds) and the shared library into
# every other one. Resolving the shared library's symbols (it binds all of
# them at load) was a large share of the image's start before main; the
# tests' shared image cannot take the archive (its objects are not built for
# a shared library), so the choice is made per linked target. Without the
# archive, FindOpenSSL's own target is used everywhere.
find_library(FW_LIBCRYPTO_SHARED NAMES crypto)
find_library(FW_LIBCRYPTO_STATIC NAMES libcrypto.a)
if(FW_LIBCRYPTO_SHARED AND FW_LIBCRYPTO_STATIC AND NOT TARGET OpenSSL::Crypto)
  add_library(OpenSSL::Crypto INTERFACE IMPORTED GLOBAL)
  set_target_properties(OpenSSL::Crypto PROPERTIES INTERFACE_LINK_LIBRARIES
    "$<IF:$<BOOL:$<TARGET_PROPERTY:FW_STATIC_HOST_LIBS>>,${FW_LIBCRYPTO_STATIC};Threads::Threads;${CMAKE_DL_LIBS},${FW_LIBCRYPTO_SHARED}>")
endif()

# Links the host's crypto library and the C++ run time into target
# statically, where the build allows it: the dynamic loader then has two
# large libraries fewer to bind at every start. Sanitizer builds keep both
# shared: the sanitizer's run time must replace the C++ allocation
# operators, which a static C++ run time would define in the executable.
function(fw_static_host_libs target)
  if(FW_SANITIZE)
    return()
  endif()
  set_target_properties(${target} PROPERTIES FW_STATIC_HOST_LIBS ON)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
endfunction()
