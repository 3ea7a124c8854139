# Keys built into the service, each 32 bytes written as 43 characters of unpadded base64url.
# They reach the code only through the generated header halvik/builtin_keys.h, which
# src/token puts on its private include path.
#
#   HALVIK_OPERATOR_KEY      Ed25519 public key of the operator; verifies access keys the user
#                            enters. Empty: the build has no operator key of its own.
#   HALVIK_ACCESS_TABLE_KEY  secret ChaCha20-Poly1305 key of access-key table entry 1. Empty: a
#                            random key is made once per build tree and kept in the cache, so a
#                            server and a client built in the same tree agree.
#   HALVIK_LOG_KEY           public key to which telemetry is sealed. Empty: none.

set(HALVIK_OPERATOR_KEY "" CACHE STRING "built-in operator key (unpadded base64url, 43 characters)")
set(HALVIK_ACCESS_TABLE_KEY "" CACHE STRING "built-in access-key table key, entry 1 (unpadded base64url)")
set(HALVIK_LOG_KEY "" CACHE STRING "built-in log key (unpadded base64url, 43 characters)")
mark_as_advanced(HALVIK_ACCESS_TABLE_KEY)

# Unpadded base64url of the bytes given as hexadecimal text.
function(halvik_hex_to_base64url hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
  string(LENGTH "${hex}" n)
  set(text "")
  set(i 0)
  while(i LESS n)
    math(EXPR left "${n} - ${i}")
    if(left GREATER 6)
      set(left 6)
    endif()
    string(SUBSTRING "${hex}" ${i} ${left} chunk)
    # Pad the group to three bytes; emit one character per six bits actually present.
    math(EXPR pad "6 - ${left}")
    string(REPEAT "0" ${pad} zeros)
    math(EXPR v "0x${chunk}${zeros}")
    math(EXPR chars "(${left} * 4 + 5) / 6")
    foreach(k RANGE 1 ${chars})
      math(EXPR idx "(${v} >> (24 - 6 * ${k})) & 63")
      string(SUBSTRING "${alphabet}" ${idx} 1 c)
      string(APPEND text "${c}")
    endforeach()
    math(EXPR i "${i} + 6")
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

if(HALVIK_ACCESS_TABLE_KEY STREQUAL "")
  file(READ /dev/urandom random_hex LIMIT 32 HEX)
  halvik_hex_to_base64url("${random_hex}" generated)
  set(HALVIK_ACCESS_TABLE_KEY "${generated}" CACHE STRING
      "built-in access-key table key, entry 1 (unpadded base64url)" FORCE)
  message(STATUS "HALVIK_ACCESS_TABLE_KEY not set: made a random one for this build tree")
endif()

foreach(var HALVIK_OPERATOR_KEY HALVIK_ACCESS_TABLE_KEY HALVIK_LOG_KEY)
  set(value "${${var}}")
  # 43 characters; the last carries 4 bits and 2 zero bits, so it is one of AEIMQUYcgkosw048.
  if(NOT value STREQUAL "" AND NOT value MATCHES "^[A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-]+[AEIMQUYcgkosw048]$")
    message(FATAL_ERROR "${var} must be 32 bytes in unpadded base64url (43 characters)")
  endif()
  string(LENGTH "${value}" len)
  if(NOT value STREQUAL "" AND NOT len EQUAL 43)
    message(FATAL_ERROR "${var} must be 32 bytes in unpadded base64url (43 characters), got ${len}")
  endif()
endforeach()

set(HALVIK_GENERATED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/builtin_keys.h.in
               ${HALVIK_GENERATED_INCLUDE_DIR}/halvik/builtin_keys.h @ONLY)
