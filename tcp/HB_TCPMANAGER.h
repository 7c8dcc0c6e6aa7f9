// The TCP side of one tunnel stream: in Client mode it listens on the stream's
// port and asks the peer for a connection whenever a local program connects;
// in Server mode it connects to the local service on each connect request of
// the peer. It owns at most one socket object and runs on the user-interface
// thread only.
#pragma once

#include "tcp/HB_SOCKETTCP.h"

#include <memory>

#define TCPMODE_SERVER 1
#define TCPMODE_CLIENT 2

class HB_TCPMANAGER final {
  public:
    explicit HB_TCPMANAGER(int port);
    ~HB_TCPMANAGER();
    HB_TCPMANAGER(const HB_TCPMANAGER&) = delete;
    HB_TCPMANAGER& operator=(const HB_TCPMANAGER&) = delete;

    virtual void initialize();
    virtual void openPort();
    // Client mode: the worker takes over a socket that already listens at the port.
    void openPortOn(SOCKET listening);
    virtual void closePort();
    // 1 connected (a worker relays from now on), 0 failed: WSAGetLastError()
    // then holds the socket error number of the failed attempt.
    virtual int notifyTcpConnectRequest(int targetPort, const char* host);
    virtual void notifyTcpConnectReply(int port, int replyCode);
    virtual void notifyTcpDisconnect(int port);
    virtual int openDataPort(int port);
    virtual int notifyDataLinkConnectRequest(int port, const char* host);
    virtual void notifyDataLinkConnectReply(int port, int replyCode);
    virtual void notifyDataLinkDisconnect(int port);

    // The socket object, null until first needed (and after closePort).
    HB_SOCKETTCP* getTcpSocket() const { return tcpSocket.get(); }
    HB_QUE* getInQueue() const { return tcpSocket ? &tcpSocket->inQueue : nullptr; }
    HB_QUE* getOutQueue() const { return tcpSocket ? &tcpSocket->outQueue : nullptr; }
    // CONN_IDLE without a socket object.
    int getConnState() const { return tcpSocket ? tcpSocket->getConnState() : CONN_IDLE; }
    int isAccepting() const { return getConnState() == CONN_ACCEPTING ? 1 : 0; }
    int isTcpConnected() const { return getConnState() == CONN_CONNECTED ? 1 : 0; }
    int getPort() const { return port; }
    int getTcpMode() const { return tcpMode; }

    // The record of connections: the peer's name for every socket object
    // this manager makes, and why the next stop of its worker happens.
    void setContact(const char* name);
    void setStopEnding(int ending);

  private:
    char className[14];
    int port;
    std::unique_ptr<HB_SOCKETTCP> tcpSocket;
    int tcpMode;
    char contact[100];

    HB_SOCKETTCP* makeSocket();
};
