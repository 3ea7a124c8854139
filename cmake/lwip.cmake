# lwIP 2.1 as the object library tun_lwip, linked into halvik::tun. The pristine tree that
# scripts/fetch-lwip unpacked (possibly shared by several build directories) is copied into the
# build tree and patched there with src/tun/lwip/bridge.patch: accept every destination but
# IPv6's unspecified one, the hook for datagrams no endpoint owns, a bounds check on IPv6
# extension headers, IPv6 answers that find no source address dropped without converting the
# missing one, TCP packets above the MTU handed to the interface whole, and segments looking up
# their pcb in the bridge's index before walking the active ones. Our
# lwipopts.h, arch/cc.h and hooks header come from src/tun/lwip.
set(LWIP_PRISTINE ${CMAKE_SOURCE_DIR}/third_party/lwip/src)
set(LWIP_PATCH ${CMAKE_SOURCE_DIR}/src/tun/lwip/bridge.patch)
set(LWIP_TREE ${CMAKE_BINARY_DIR}/lwip-patched)
if(NOT EXISTS ${LWIP_PRISTINE}/core/tcp_in.c)
  message(FATAL_ERROR "lwIP sources missing: run scripts/fetch-lwip")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LWIP_PATCH})

file(SHA256 ${LWIP_PATCH} lwip_patch_hash)
file(READ ${CMAKE_SOURCE_DIR}/third_party/lwip/.fetched lwip_fetched)
set(lwip_stamp "${lwip_patch_hash} ${lwip_fetched}")
set(lwip_stamp_file ${LWIP_TREE}/.patched)
set(lwip_have "")
if(EXISTS ${lwip_stamp_file})
  file(READ ${lwip_stamp_file} lwip_have)
endif()
if(NOT lwip_have STREQUAL lwip_stamp)
  file(REMOVE_RECURSE ${LWIP_TREE})
  file(COPY ${LWIP_PRISTINE}/ DESTINATION ${LWIP_TREE})
  find_program(PATCH_PROGRAM patch REQUIRED)
  execute_process(COMMAND ${PATCH_PROGRAM} -p1 --binary --forward --silent -i ${LWIP_PATCH}
                  WORKING_DIRECTORY ${LWIP_TREE} RESULT_VARIABLE lwip_patch_rc)
  if(NOT lwip_patch_rc EQUAL 0)
    message(FATAL_ERROR "applying ${LWIP_PATCH} to lwIP failed")
  endif()
  # The copy keeps the pristine files' times, older than objects built from a patch that changed
  # them: every file of the new tree is newer, so that all of lwIP builds again.
  file(GLOB_RECURSE lwip_tree_files ${LWIP_TREE}/*)
  file(TOUCH ${lwip_tree_files})
  file(WRITE ${lwip_stamp_file} "${lwip_stamp}")
endif()

file(GLOB lwip_sources ${LWIP_TREE}/core/*.c ${LWIP_TREE}/core/ipv4/*.c ${LWIP_TREE}/core/ipv6/*.c)
list(FILTER lwip_sources EXCLUDE REGEX "/altcp")
add_library(tun_lwip OBJECT ${lwip_sources})
target_include_directories(tun_lwip SYSTEM PUBLIC ${LWIP_TREE}/include ${CMAKE_SOURCE_DIR}/src/tun/lwip)
target_compile_options(tun_lwip PRIVATE -w)
set_target_properties(tun_lwip PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
