#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

namespace quorvel {

// One running copy per user: two would print every fax twice. The first copy holds a lock
// file in the user's runtime folder and listens on a local socket beside it; a later copy
// finds the lock taken, asks the first one over the socket to show its window, and is to
// exit. A lock left by a copy that died, or one that names no copy at all, is taken over.
// Main thread only.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Claim {
        primary,     // this is the one copy; raiseRequested() tells of later launches
        secondary,   // another copy runs and was asked to show its window: exit
        unavailable, // no usable runtime folder: nothing can be guaranteed
    };

    // `runtimeDir` is the user's private runtime folder ($XDG_RUNTIME_DIR).
    SingleInstance(QString appId, QString runtimeDir, QObject* parent = nullptr);
    ~SingleInstance() override;

    // $XDG_RUNTIME_DIR, or Qt's private per-user fallback when it is not set.
    static QString defaultRuntimeDir();

    // Takes the lock or hands over to the copy holding it. Blocks for at most a few seconds
    // while it reaches that copy; call once, before the event loop runs.
    Claim claim();

    QString lockPath() const;
    QString socketPath() const;

Q_SIGNALS:
    // A later launch asked this copy to show and raise its window.
    void raiseRequested();

private:
    bool _listen();
    bool _takeOverUnnamed();
    static bool _askToRaise(const QString& socketPath);
    void _onConnection();

    QString _appId;
    QString _runtimeDir;
    std::unique_ptr<QLockFile> _lock;
    QLocalServer _server;
};

} // namespace quorvel
