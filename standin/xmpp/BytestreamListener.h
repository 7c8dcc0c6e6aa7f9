// What the bytestream negotiation tells the hub of all links: a bytestream
// to a contact's stand-in is connected (and, for ours, activated), or ours
// could not be set up and the link must go in-band.
#pragma once

#include <winsock2.h>

#include <string>

class BytestreamListener {
  public:
    virtual ~BytestreamListener() = default;
    // sock reports to the stand-in's window; surplus is what already came
    // through it; via names the streamhost (the proxy's JID, or a stand-in's).
    virtual void bytestreamReady(const std::string& fullJid, bool ours, SOCKET sock,
                                 const std::string& surplus, const std::string& via) = 0;
    virtual void bytestreamFailed(const std::string& fullJid, const std::string& why) = 0;
    // A connection to our listening port that is not a bytestream after all:
    // a direct contact's link, with the bytes it sent so far.
    virtual void directConnection(SOCKET sock, const std::string& address,
                                  const std::string& firstBytes) = 0;
};
