/*
 * Runs the link session over a socket that the bytestream setup connected; start() plays the role
 * that accept() or dial() play for a direct link.
 */
#include "standin/xmpp/BytestreamLink.h"

#include "standin/xmpp/XmppClient.h"

BytestreamLink::BytestreamLink(LinkSession::Role role, const StandInConfig& config,
                               LinkOwner& owner, const std::string& fullJid, const std::string& via)
    : TcpLink(role, config, owner), peerJid(fullJid), streamhost(via) {}

bool BytestreamLink::start(SOCKET sock, const std::string& surplus, const std::string& handle,
                           HWND window, UINT message) {
    // Only the dialer names the contact it expects; either way the peer is identified by its full
    // JID instead of an address.
    session().expect(session().role() == LinkSession::Role::Dialer ? handle : "", peerJid);
    if (!adopt(sock, window, message)) {
        return false;
    }
    session().connected();
    if (!surplus.empty()) {
        // Bytes that came through during the SOCKS exchange are fed in before any new read, so the
        // stream stays in order.
        session().received(surplus.data(), surplus.size());
    }
    return true;
}

bool BytestreamLink::mayCarry(const ContactEntry& contact) const {
    // A contact with no JID is never carried, and otherwise only the contact whose JID equals the
    // peer's bare JID is.
    return !contact.jid.empty() && contact.jid == XmppClient::bareOf(peerJid);
}
