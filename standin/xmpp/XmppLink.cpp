#include "standin/xmpp/XmppLink.h"

#include "standin/config/StandInConfig.h"
#include "standin/xmpp/XmppClient.h"

XmppLink::XmppLink(LinkSession::Role role, const StandInConfig& config, LinkOwner& owner,
                   XmppClient& client, const std::string& fullJid, const std::string& sid)
    : client(client), peerJid(fullJid), sid(sid), linkSession(role, config, owner, *this) {
    const std::string* handle = client.contactHandleOf(fullJid);
    // Only a dialer names the contact it expects, found from the peer's JID; an acceptor, or a JID
    // with no contact, passes an empty handle.
    linkSession.expect(role == LinkSession::Role::Dialer && handle ? *handle : "", fullJid);
}

bool XmppLink::mayCarry(const ContactEntry& contact) const {
    // Bare JIDs are compared, so a contact with no JID never matches a link.
    return !contact.jid.empty() && contact.jid == XmppClient::bareOf(peerJid);
}

void XmppLink::transmit(const std::string& bytes) {
    if (!ended) {
        client.sendLink(peerJid, sid, bytes);
    }
}

// Like a TCP close: the peer learns at once that this session is over.
void XmppLink::disconnect() {
    if (!ended) {
        ended = true;
        client.endLink(peerJid, sid);
    }
}

void XmppLink::carrierEnded(const std::string& why) {
    // Set before the session hears of the end, so any transmit or disconnect it makes while ending
    // is dropped.
    ended = true;
    linkSession.connectionEnded(why);
}
