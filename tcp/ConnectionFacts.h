// What is known of one forwarded TCP connection once it has ended: when, with
// whom, through which local end, how many payload bytes each way, and why it
// ended. The worker (or the stream, for a refused request) fills it; the
// gate's record on the user-interface thread keeps it. Plain data, no Win32.
#pragma once

// Why a connection ended, as far as this side can tell.
enum ConnectionEnding {
    ENDING_LOCAL = 1, // the local program closed (or its socket failed), Client side
    ENDING_SERVICE,   // the local service closed (or its socket failed), Server side
    ENDING_PEER,      // the peer ended its half: its local program or service closed
    ENDING_LINK,      // the stream went away without a close of ours: link or messenger lost
    ENDING_REFUSED,   // the peer refused the connect request, or the service refused us
    ENDING_USER,      // the gate was closed here (the close button, DranvelCtl, program end)
};

struct ConnectionFacts {
    long long started; // seconds since 1970, UTC
    long long ended;
    char contact[100];       // the peer's messenger name
    char localEnd[64];       // Client side: the local program's address:port; Server side: service
                             // host:port
    unsigned long long sent; // payload bytes read from the local end, for the peer
    unsigned long long received; // payload bytes from the peer, written to the local end
    int ending;                  // a ConnectionEnding
};
