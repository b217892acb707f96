#include "single_instance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace quorvel {

SingleInstance::SingleInstance(QString appId, QString runtimeDir, QObject* parent)
    : QObject(parent)
    , _appId(std::move(appId))
    , _runtimeDir(std::move(runtimeDir)) {
    connect(&_server, &ControlServer::raiseRequested, this, &SingleInstance::raiseRequested);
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

SingleInstance::Claim SingleInstance::claim(bool askToRaise) {
    if (_runtimeDir.isEmpty() || !QDir::isAbsolutePath(_runtimeDir) ||
        !QFileInfo(_runtimeDir).isDir())
        return Claim::unavailable;
    _lock = std::make_unique<QLockFile>(lockPath());
    // Never taken over by age, only when the copy holding it is gone.
    _lock->setStaleLockTime(0);
    if (_lock->tryLock(0) || (_lock->error() == QLockFile::LockFailedError && _takeOverUnnamed())) {
        // A copy that is ours but cannot be reached still prints; it only misses raise requests.
        // Holding the lock makes any socket file left here a dead copy's.
        _server.listen(socketPath());
        return Claim::primary;
    }
    if (_lock->error() != QLockFile::LockFailedError) return Claim::unavailable;
    if (askToRaise) _raiseAnswer = _askToRaise(socketPath());
    return Claim::secondary;
}

bool SingleInstance::_takeOverUnnamed() {
    // Qt takes over a lock whose copy is gone only when the file names that copy. An empty,
    // cut-off or unreadable file (a crash or a full disk while it was written) would otherwise
    // stop every later start. A live copy keeps a native lock on its file, so removing fails
    // while one holds it. One remover at a time, and it takes the lock before the next looks.
    QLockFile removing(lockPath() + QStringLiteral(".rmlock"));
    if (!removing.tryLock(2000)) return false;
    if (_lock->tryLock(0)) return true;
    qint64 pid = 0;
    QString host;
    QString app;
    if (_lock->error() != QLockFile::LockFailedError || _lock->getLockInfo(&pid, &host, &app))
        return false;
    // Only our own user's file is here; an unreadable one could not be opened to test it.
    QFile::setPermissions(lockPath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return _lock->removeStaleLockFile() && _lock->tryLock(0);
}

QJsonObject SingleInstance::_askToRaise(const QString& socketPath) {
    // The copy holding the lock may be a moment away from listening. Before the event loop
    // runs, so the socket's own waits: nothing else is going on yet.
    constexpr int attempts = 20;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        if (!socket.waitForConnected(500)) {
            QThread::msleep(100);
            continue;
        }
        socket.write(control::encode({{QStringLiteral("command"), QStringLiteral("raise")}}));
        QJsonObject answer;
        QJsonArray said;
        // Its answer ends with "exit"; a copy of an earlier version only closes.
        while (socket.waitForReadyRead(2000) || socket.canReadLine()) {
            while (socket.canReadLine()) {
                const auto message = control::decode(socket.readLine(control::maxLineLength));
                if (!message) continue;
                for (auto field = message->begin(); field != message->end(); ++field) {
                    if (field.key() == u"say")
                        said.append(field.value());
                    else
                        answer.insert(field.key(), field.value());
                }
                if (message->contains(QStringLiteral("exit"))) {
                    answer.insert(QStringLiteral("say"), said);
                    return answer;
                }
            }
        }
        return answer;
    }
    return {};
}

} // namespace quorvel
