// The SOCKS5 values (RFC 1928) that the bytestreams' client and streamhost
// both speak: one definition for the writer and the reader of each byte.
#pragma once

namespace socks5 {

constexpr unsigned char kVersion = 5;
constexpr unsigned char kNoAuthentication = 0;
constexpr unsigned char kNoAcceptableMethod = 0xff;
constexpr unsigned char kConnect = 1;
constexpr unsigned char kIpv4 = 1;
constexpr unsigned char kDomainName = 3;
constexpr unsigned char kIpv6 = 4;
constexpr unsigned char kSucceeded = 0;
constexpr unsigned char kHostUnreachable = 4;
constexpr unsigned char kCommandNotSupported = 7;

} // namespace socks5
