#include "tcp/HB_TCPMANAGER.h"

#include "common/diag.h"
#include "common/text.h"
#include "settings/CVelmoraPropaty.h"
#include "packet/packet.h"

HB_TCPMANAGER::HB_TCPMANAGER(int port) : port(port), tcpMode(TCPMODE_SERVER) {
    copyText(className, "HB_TCPMANAGER");
    contact[0] = '\0';
    initialize();
}

// The socket object's own destructor ends a running worker first.
HB_TCPMANAGER::~HB_TCPMANAGER() = default;

void HB_TCPMANAGER::initialize() {
    tcpSocket.reset();
    // Client mode is APPMODE 1 exactly; any other value is Server mode, as everywhere.
    CVelmoraPropaty* settings = CVelmoraPropaty::getInstance();
    tcpMode =
        settings && settings->getAppMode() == APPMODE_CLIENT ? TCPMODE_CLIENT : TCPMODE_SERVER;
}

void HB_TCPMANAGER::openPort() {
    if (tcpMode == TCPMODE_SERVER)
        return;
    makeSocket();
    if (tcpSocket->createServerSocket(port))
        tcpSocket->startThread();
}

void HB_TCPMANAGER::openPortOn(SOCKET listening) {
    if (tcpMode == TCPMODE_SERVER) {
        closeSocketHandle(listening);
        return;
    }
    makeSocket();
    if (tcpSocket->createServerSocketOn(listening, port))
        tcpSocket->startThread();
}

void HB_TCPMANAGER::closePort() {
    if (!tcpSocket)
        return;
    tcpSocket->stopThread();
    tcpSocket.reset();
}

int HB_TCPMANAGER::notifyTcpConnectRequest(int targetPort, const char* host) {
    diagPrintf("TCPMANAMGER:notifyTcpConnectRequest:port%d\n", targetPort);
    makeSocket();
    tcpSocket->createClientSocket(targetPort, host);
    if (!tcpSocket->connectToServer()) {
        // The caller reports this number to the peer.
        WSASetLastError(tcpSocket->getLastError());
        return 0;
    }
    tcpSocket->startThread();
    return 1;
}

void HB_TCPMANAGER::notifyTcpConnectReply(int port, int replyCode) {
    diagPrintf("TCPMANAGER:notifyTcpConnectReply() port:%d, repCode:%d\n", port, replyCode);
    if (!tcpSocket)
        return;
    if (replyCode == REPCODE_OK) {
        // The peer's echo of the disconnect for our previous connection always
        // arrives before this reply; dropped here, it cannot end the new one.
        tcpSocket->inQueue.reset();
        tcpSocket->setConnectReply(CONNECT_OK);
    } else if (replyCode == REPCODE_NG) {
        tcpSocket->setConnectReply(CONNECT_NG);
    }
}

void HB_TCPMANAGER::notifyTcpDisconnect(int port) {
    if (port == this->port && tcpSocket) {
        tcpSocket->setStopEnding(ENDING_PEER);
        tcpSocket->stopThread();
    }
}

HB_SOCKETTCP* HB_TCPMANAGER::makeSocket() {
    if (!tcpSocket) {
        tcpSocket.reset(new HB_SOCKETTCP());
        tcpSocket->setContact(contact);
    }
    return tcpSocket.get();
}

void HB_TCPMANAGER::setContact(const char* name) {
    copyText(contact, name);
    if (tcpSocket)
        tcpSocket->setContact(contact);
}

void HB_TCPMANAGER::setStopEnding(int ending) {
    if (tcpSocket)
        tcpSocket->setStopEnding(ending);
}

// Data links are not supported: every request is refused.
int HB_TCPMANAGER::openDataPort(int port) {
    return port;
}

int HB_TCPMANAGER::notifyDataLinkConnectRequest(int, const char*) {
    return 0;
}

void HB_TCPMANAGER::notifyDataLinkConnectReply(int, int) {}

void HB_TCPMANAGER::notifyDataLinkDisconnect(int) {}
