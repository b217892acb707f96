#pragma once

#include "fake_service.h"

#include <QObject>
#include <QTimer>

#include <chrono>

namespace quorvel::test {

// Demo mode: an inbox that fills up like a real one, for trying the application against the
// fake service. It starts with two faxes received days ago, which the application's first
// listing records as already there and never prints. Once a signed-in client has listed the
// inbox, a sample fax arrives `firstDelay` later (at most `interval`) and another one every
// `interval` after that, each drawn by drawDemoFax with a sender and two or three pages.
// Sign-in needs nothing: the fake approves every browser visit by default.
class DemoInbox : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::chrono::milliseconds interval{std::chrono::seconds(90)};
        std::chrono::milliseconds firstDelay{std::chrono::seconds(5)};
        QString subject = QStringLiteral("user-1"); // the records' "userId"
    };

    DemoInbox(FakeQuorvelService& service, Options options, QObject* parent = nullptr);

    // Adds one sample fax, received now, and returns its id.
    QString deliver();
    int delivered() const { return _delivered; }

    static constexpr char receivingNumber[] = "+15550100234";
    static constexpr char accountEmail[] = "demo@example.com";

Q_SIGNALS:
    void faxDelivered(const QString& id);

private:
    void _addFax(const QString& id, const QDateTime& receivedAt, const QString& status, int serial);
    void _onListed();

    FakeQuorvelService& _service;
    Options _options;
    QTimer _timer;
    bool _started = false;
    int _delivered = 0;
};

} // namespace quorvel::test
