/*
 * Talks to a server over a bare TCP socket with no HTTP parsing, so a test controls each byte sent
 * and sees each byte of the reply.
 */
#pragma once

#include "auth/one_shot.h"

#include <QCoroTask>
#include <QHostAddress>
#include <QTcpSocket>

#include <memory>

namespace quorvel::test {

// Sends raw bytes to 127.0.0.1:<port> and returns everything received until the server
// closes the connection (or refuses it).
inline QCoro::Task<QByteArray>
rawExchange(quint16 port, QByteArray bytes,
            QHostAddress host = QHostAddress(QHostAddress::LocalHost)) {
    auto socket = std::make_unique<QTcpSocket>();
    // Both handlers below hold copies that share this outcome. An error and a disconnect may both
    // arrive; the second complete() changes nothing.
    OneShot<void> closed;
    QByteArray received;
    QObject::connect(socket.get(), &QTcpSocket::readyRead,
                     [&received, s = socket.get()] { received += s->readAll(); });
    QObject::connect(socket.get(), &QTcpSocket::disconnected,
                     [closed]() mutable { closed.complete(); });
    QObject::connect(socket.get(), &QTcpSocket::errorOccurred,
                     [closed](QAbstractSocket::SocketError) mutable { closed.complete(); });
    socket->connectToHost(host, port);
    // QTcpSocket buffers data written while it is still connecting, so there is no wait for the
    // connection.
    if (!bytes.isEmpty()) socket->write(bytes);
    co_await closed;
    received += socket->readAll();
    co_return received;
}

inline QByteArray getRequest(const QByteArray& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";
}

} // namespace quorvel::test
