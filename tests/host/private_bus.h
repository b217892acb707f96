#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace quorvel::test {

// A dbus-daemon of this test's own, standing in for the session or the system bus. It has no
// service files, so nothing starts by itself; it ends with this object.
class PrivateBus {
public:
    PrivateBus() {
        const QString config = _dir.filePath(QStringLiteral("bus.conf"));
        QFile file(config);
        file.open(QIODevice::WriteOnly);
        file.write(
            QStringLiteral(
                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><listen>unix:tmpdir=%1</listen>"
                "<auth>EXTERNAL</auth><policy context=\"default\">"
                "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                .arg(_dir.path())
                .toUtf8());
        file.close();
        _daemon.setProgram(QStringLiteral("dbus-daemon"));
        _daemon.setArguments({QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                              QStringLiteral("--print-address=1")});
        // Its complaint about the file limit, which it cannot raise here, is noise.
        _daemon.setStandardErrorFile(_dir.filePath(QStringLiteral("bus.log")));
        _daemon.start();
        if (!_daemon.waitForStarted(5000)) return;
        while (!_daemon.canReadLine() && _daemon.waitForReadyRead(5000)) {
        }
        _address = QString::fromUtf8(_daemon.readLine()).trimmed();
        if (_address.isEmpty()) {
            QFile log(_dir.filePath(QStringLiteral("bus.log")));
            log.open(QIODevice::ReadOnly);
            ADD_FAILURE() << "dbus-daemon did not start: " << log.readAll().toStdString();
        }
    }

    ~PrivateBus() {
        for (const QString& name : std::as_const(_connections))
            QDBusConnection::disconnectFromBus(name);
        _daemon.kill();
        _daemon.waitForFinished(5000);
    }

    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool isRunning() const { return !_address.isEmpty(); }
    const QString& address() const { return _address; }

    // A new connection of this process to the bus, under a name of its own.
    QDBusConnection connect(const QString& name) {
        const QString unique = name + QStringLiteral("@") + _address;
        _connections << unique;
        return QDBusConnection::connectToBus(_address, unique);
    }

private:
    QTemporaryDir _dir;
    QProcess _daemon;
    QString _address;
    QStringList _connections;
};

// A python3-dbusmock service on a private bus, ended with this object. Run with the system's
// python3: the first python3 on PATH may lack the D-Bus modules.
class DbusMock {
public:
    // `arguments` name the mock: {"--template", "logind"}, or a bare name, path and interface.
    DbusMock(const PrivateBus& bus, bool systemBus, QStringList arguments) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), bus.address());
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        _process.setProcessEnvironment(env);
        _process.setProcessChannelMode(QProcess::ForwardedChannels);
        QStringList all{QStringLiteral("-m"), QStringLiteral("dbusmock"),
                        systemBus ? QStringLiteral("--system") : QStringLiteral("--session")};
        _process.start(QStringLiteral("/usr/bin/python3"), all + arguments);
        _process.waitForStarted(5000);
    }

    ~DbusMock() {
        _process.terminate();
        if (!_process.waitForFinished(5000)) _process.kill();
        _process.waitForFinished(5000);
    }

    DbusMock(const DbusMock&) = delete;
    DbusMock& operator=(const DbusMock&) = delete;

private:
    QProcess _process;
};

// Waits until `name` is owned on `bus`.
inline bool waitForName(const QDBusConnection& bus, const QString& name) {
    return QTest::qWaitFor([&] { return bus.interface()->isServiceRegistered(name).value(); },
                           10000);
}

// Calls a method and returns the reply (an error message when it failed).
inline QDBusMessage callMethod(const QDBusConnection& bus, const QString& service,
                               const QString& path, const QString& interface, const QString& method,
                               const QVariantList& arguments = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    return bus.call(message, QDBus::Block, 10000);
}

inline const QString mockInterface = QStringLiteral("org.freedesktop.DBus.Mock");

// The services the host talks to, as their dbusmock templates offer them.
inline const QString login1 = QStringLiteral("org.freedesktop.login1");
inline const QString managerPath = QStringLiteral("/org/freedesktop/login1");
inline const QString managerInterface = QStringLiteral("org.freedesktop.login1.Manager");
inline const QString notifications = QStringLiteral("org.freedesktop.Notifications");
inline const QString notificationsPath = QStringLiteral("/org/freedesktop/Notifications");

// The arguments of every call of `method` a dbusmock object received, oldest first.
inline QList<QVariantList> mockCalls(const QDBusConnection& bus, const QString& service,
                                     const QString& path, const QString& method) {
    const QDBusMessage reply =
        callMethod(bus, service, path, mockInterface, QStringLiteral("GetMethodCalls"), {method});
    QList<QVariantList> calls;
    if (reply.type() != QDBusMessage::ReplyMessage) return calls;
    const QDBusArgument argument = reply.arguments().constFirst().value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        quint64 timestamp = 0;
        QVariantList arguments;
        argument.beginStructure();
        argument >> timestamp >> arguments;
        argument.endStructure();
        calls << arguments;
    }
    argument.endArray();
    return calls;
}

} // namespace quorvel::test
