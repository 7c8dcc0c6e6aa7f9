# libsodium, built static for Windows from Debian's source package by
# scripts/build-libsodium into a cache outside every build tree (default
# /var/cache/dranvel-one, or $DRANVEL_DEPS), so that build folders and fresh
# clones on one machine share one copy. A configure that finds no cache builds
# it (scripts/setup does the same and installs the tools it needs).
set(DRANVEL_DEPS "$ENV{DRANVEL_DEPS}")
if(NOT DRANVEL_DEPS)
    set(DRANVEL_DEPS /var/cache/dranvel-one)
endif()
set(SODIUM_PREFIX ${DRANVEL_DEPS}/libsodium-mingw64)
if(NOT EXISTS ${SODIUM_PREFIX}/.built-from)
    execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-libsodium RESULT_VARIABLE sodium_result)
    if(NOT sodium_result EQUAL 0 OR NOT EXISTS ${SODIUM_PREFIX}/.built-from)
        message(FATAL_ERROR "libsodium for Windows is missing from ${SODIUM_PREFIX} and could not be built: "
                            "run scripts/setup (as root) first")
    endif()
endif()
file(READ ${SODIUM_PREFIX}/.built-from SODIUM_BUILT_FROM)
string(STRIP "${SODIUM_BUILT_FROM}" SODIUM_BUILT_FROM)
message(STATUS "libsodium: ${SODIUM_BUILT_FROM} from ${SODIUM_PREFIX}")

add_library(sodium STATIC IMPORTED GLOBAL)
set_target_properties(sodium PROPERTIES
    IMPORTED_LOCATION ${SODIUM_PREFIX}/lib/libsodium.a
    INTERFACE_INCLUDE_DIRECTORIES ${SODIUM_PREFIX}/include
    # The headers would otherwise mark every function as imported from a DLL.
    INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC=1
    # randombytes on Windows calls RtlGenRandom from advapi32.
    INTERFACE_LINK_LIBRARIES advapi32)
