# The XMPP client libraries, built static for Windows by scripts/build-xmpp-deps
# into the same cache as libsodium (cmake/libsodium.cmake, DRANVEL_DEPS):
#   strophe          libstrophe, the XMPP client; links the two below
#   openssl_ssl      OpenSSL's libssl, with openssl_crypto (libcrypto)
#   expat            the XML parser under libstrophe
# A configure that finds a cache missing or built from other versions than the
# script pins builds it (scripts/setup does the same).
# The script itself decides whether its stamps are current, and returns at once
# when they are; it is run again when it or one of our patches changes. Each library's
# folder name carries a hash of what it is built from, which the script says.
execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-xmpp-deps RESULT_VARIABLE xmpp_deps_result)
if(NOT xmpp_deps_result EQUAL 0)
    message(FATAL_ERROR "the XMPP libraries for Windows are missing from ${DRANVEL_DEPS} and could not "
                        "be built: run scripts/setup (as root) first")
endif()
execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-xmpp-deps --prefixes
    OUTPUT_VARIABLE xmpp_prefixes RESULT_VARIABLE xmpp_deps_result)
string(REGEX MATCH "OPENSSL=([^\n]*)" _ "${xmpp_prefixes}")
set(OPENSSL_PREFIX ${CMAKE_MATCH_1})
string(REGEX MATCH "EXPAT=([^\n]*)" _ "${xmpp_prefixes}")
set(EXPAT_PREFIX ${CMAKE_MATCH_1})
string(REGEX MATCH "STROPHE=([^\n]*)" _ "${xmpp_prefixes}")
set(STROPHE_PREFIX ${CMAKE_MATCH_1})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/scripts/build-xmpp-deps
    ${CMAKE_SOURCE_DIR}/scripts/patches/libstrophe-0.14.0-mingw.patch
    ${CMAKE_SOURCE_DIR}/scripts/patches/libstrophe-0.14.0-channel-binding.patch
    ${CMAKE_SOURCE_DIR}/scripts/patches/libstrophe-0.14.0-leaf.patch)
foreach(prefix ${OPENSSL_PREFIX} ${EXPAT_PREFIX} ${STROPHE_PREFIX})
    file(READ ${prefix}/.built-from built_from)
    string(STRIP "${built_from}" built_from)
    message(STATUS "XMPP libraries: ${built_from}")
endforeach()

add_library(openssl_crypto STATIC IMPORTED GLOBAL)
set_target_properties(openssl_crypto PROPERTIES
    IMPORTED_LOCATION ${OPENSSL_PREFIX}/lib/libcrypto.a
    INTERFACE_INCLUDE_DIRECTORIES ${OPENSSL_PREFIX}/include
    # Sockets for its BIOs, CryptoAPI for its random seed and the system's
    # certificate stores, GDI for the screen entropy of its Windows seeder.
    INTERFACE_LINK_LIBRARIES "ws2_32;gdi32;crypt32;advapi32;user32")

add_library(openssl_ssl STATIC IMPORTED GLOBAL)
set_target_properties(openssl_ssl PROPERTIES
    IMPORTED_LOCATION ${OPENSSL_PREFIX}/lib/libssl.a
    INTERFACE_LINK_LIBRARIES openssl_crypto)

add_library(expat STATIC IMPORTED GLOBAL)
set_target_properties(expat PROPERTIES
    IMPORTED_LOCATION ${EXPAT_PREFIX}/lib/libexpat.a
    INTERFACE_INCLUDE_DIRECTORIES ${EXPAT_PREFIX}/include
    # Keeps the headers from declaring the functions as imported from a DLL.
    INTERFACE_COMPILE_DEFINITIONS XML_STATIC)

add_library(strophe STATIC IMPORTED GLOBAL)
set_target_properties(strophe PROPERTIES
    IMPORTED_LOCATION ${STROPHE_PREFIX}/lib/libstrophe.a
    INTERFACE_INCLUDE_DIRECTORIES ${STROPHE_PREFIX}/include
    # dnsapi and iphlpapi, for SRV look-ups, it loads itself at run time.
    INTERFACE_LINK_LIBRARIES "openssl_ssl;expat;ws2_32")
