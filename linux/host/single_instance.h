#pragma once

#include "control_server.h"

#include <QJsonObject>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

namespace quorvel {

// One running copy per user: two would print every fax twice. The first copy holds a lock
// file in the user's runtime folder and listens on a local socket beside it (the control
// channel, ControlServer); a later copy finds the lock taken, asks the first one over the
// socket to show its window, and is to exit. A lock left by a copy that died, or one that names no
// copy at all, is taken over. Main thread only.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Claim {
        primary,     // this is the one copy; raiseRequested() tells of later launches
        secondary,   // another copy runs (and was asked to show its window): exit
        unavailable, // no usable runtime folder: nothing can be guaranteed
    };

    // `runtimeDir` is the user's private runtime folder ($XDG_RUNTIME_DIR).
    SingleInstance(QString appId, QString runtimeDir, QObject* parent = nullptr);
    ~SingleInstance() override;

    // $XDG_RUNTIME_DIR, or Qt's private per-user fallback when it is not set.
    static QString defaultRuntimeDir();

    // Takes the lock or hands over to the copy holding it, asking it to show its window
    // unless `askToRaise` is false. Blocks for at most a few seconds while it reaches that
    // copy; call once, before the event loop runs.
    Claim claim(bool askToRaise = true);

    // When secondary: what the running copy answered to the raise request, its messages'
    // fields in one object ("say" lines as a list, "exit", and e.g. "window": false from a
    // copy without a window); empty when it did not answer.
    const QJsonObject& raiseAnswer() const { return _raiseAnswer; }

    // The control channel the primary copy listens on; commands are added to it.
    ControlServer& control() { return _server; }

    QString lockPath() const;
    QString socketPath() const;

Q_SIGNALS:
    // A later launch asked this copy to show and raise its window.
    void raiseRequested();

private:
    bool _takeOverUnnamed();
    static QJsonObject _askToRaise(const QString& socketPath);

    QString _appId;
    QString _runtimeDir;
    std::unique_ptr<QLockFile> _lock;
    ControlServer _server;
    QJsonObject _raiseAnswer;
};

} // namespace quorvel
