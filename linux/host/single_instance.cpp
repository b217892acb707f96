#include "single_instance.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace quorvel {

namespace {

const QByteArray raiseRequest = QByteArrayLiteral("raise\n");

} // namespace

SingleInstance::SingleInstance(QString appId, QString runtimeDir, QObject* parent)
    : QObject(parent)
    , _appId(std::move(appId))
    , _runtimeDir(std::move(runtimeDir)) {
    connect(&_server, &QLocalServer::newConnection, this, &SingleInstance::_onConnection);
}

SingleInstance::~SingleInstance() {
    // The socket goes before the lock, so a copy that takes the lock next finds no stale one.
    _server.close();
}

QString SingleInstance::defaultRuntimeDir() {
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

QString SingleInstance::lockPath() const {
    return _runtimeDir + u'/' + _appId + QStringLiteral(".lock");
}

QString SingleInstance::socketPath() const {
    return _runtimeDir + u'/' + _appId + QStringLiteral(".socket");
}

SingleInstance::Claim SingleInstance::claim() {
    if (_runtimeDir.isEmpty() || !QDir::isAbsolutePath(_runtimeDir) ||
        !QFileInfo(_runtimeDir).isDir())
        return Claim::unavailable;
    _lock = std::make_unique<QLockFile>(lockPath());
    // Never taken over by age, only when the copy holding it is gone.
    _lock->setStaleLockTime(0);
    if (_lock->tryLock(0)) {
        // A copy that is ours but cannot be reached still prints; it only misses raise requests.
        _listen();
        return Claim::primary;
    }
    if (_lock->error() != QLockFile::LockFailedError) return Claim::unavailable;
    _askToRaise(socketPath());
    return Claim::secondary;
}

bool SingleInstance::_listen() {
    // Holding the lock makes any socket file left here a dead copy's.
    QLocalServer::removeServer(socketPath());
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    return _server.listen(socketPath());
}

bool SingleInstance::_askToRaise(const QString& socketPath) {
    // The copy holding the lock may be a moment away from listening.
    constexpr int attempts = 20;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        if (socket.waitForConnected(500)) {
            socket.write(raiseRequest);
            const bool sent = socket.waitForBytesWritten(1000);
            socket.disconnectFromServer();
            return sent;
        }
        QThread::msleep(100);
    }
    return false;
}

void SingleInstance::_onConnection() {
    while (QLocalSocket* socket = _server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            while (socket->canReadLine()) {
                if (socket->readLine() == raiseRequest) Q_EMIT raiseRequested();
            }
        });
    }
}

} // namespace quorvel
