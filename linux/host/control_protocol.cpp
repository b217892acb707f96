/*
 * Turns JSON objects into lines and back, and asks the kernel who is at the other end of a socket.
 */
#include "control_protocol.h"

#include <QJsonDocument>

#include <sys/socket.h>
#include <unistd.h>

namespace quorvel::control {

// Compact output escapes line breaks inside strings, so the added newline is the line's only one.
QByteArray encode(const QJsonObject& message) {
    return QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<QJsonObject> decode(const QByteArray& line) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line.trimmed(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    return document.object();
}

bool peerIsThisUser(qintptr fd) {
    struct ucred peer = {};
    socklen_t length = sizeof peer;
    if (fd < 0 || ::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return false;
    return peer.uid == ::geteuid();
}

} // namespace quorvel::control
