/*
 * Fills the fake service's inbox with sample faxes over time. Construction sets the account data
 * and adds two old faxes; the service's first listing signal then starts a timer that delivers a
 * fax and rearms itself. Old and new faxes take the same path, where the serial alone decides
 * sender, page count and wording, so the sequence is the same in each run.
 */
#include "demo_inbox.h"

#include "demo_fax.h"

#include <QRandomGenerator>

#include <algorithm>
#include <array>

namespace quorvel::test {

namespace {

struct Sender {
    const char* number;
    const char* name;
};

// Numbers from the 555-01xx range, which is reserved for fiction.
constexpr std::array<Sender, 4> senders{{
    {"+12125550147", "Hudson Family Dental"},
    {"+13125550182", "Lakeview Insurance Agency"},
    {"+14155550139", "Bayside Title & Escrow"},
    {"+16175550106", "Commonwealth Medical Group"},
}};

std::string iso(const QDateTime& time) {
    return time.toUTC().toString(Qt::ISODateWithMs).toStdString();
}

} // namespace

// The service is kept by reference and must outlive this object.
DemoInbox::DemoInbox(FakeQuorvelService& service, Options options, QObject* parent)
    : QObject(parent)
    , _service(service)
    , _options(std::move(options)) {
    _service.setReceivingInfo(boost::json::object{
        {"data", boost::json::array{boost::json::object{{"number", receivingNumber}}}},
        {"account", boost::json::object{{"email", accountEmail}}}});
    const QDateTime now = QDateTime::currentDateTime();
    _addFax(QStringLiteral("demo-earlier-1"), now.addDays(-5).addSecs(-3 * 3600),
            QStringLiteral("read"), 1);
    _addFax(QStringLiteral("demo-earlier-2"), now.addDays(-2).addSecs(-1 * 3600),
            QStringLiteral("read"), 2);
    // The first wait can differ from the later ones, so the timer fires once and its handler
    // starts it again with the interval after each delivery.
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, [this] {
        deliver();
        _timer.start(_options.interval);
    });
    connect(&_service, &FakeQuorvelService::inboxListed, this, &DemoInbox::_onListed);
}

void DemoInbox::_onListed() {
    // Faxes already in the inbox at the first listing are taken as old and never print, so
    // the first sample comes after it.
    if (_started) return;
    _started = true;
    // The shorter time wins: a first delay of 5 s with an interval of 2 s delivers after 2 s.
    _timer.start(std::min(_options.firstDelay, _options.interval));
}

QString DemoInbox::deliver() {
    // Counted up before use, so the first delivery is number 1 with serial 3, following the old
    // faxes' serials 1 and 2. A direct call leaves the timer alone.
    ++_delivered;
    // The counter keeps ids apart within one run, and the six random digits make a clash with an
    // earlier run unlikely.
    const QString id =
        QStringLiteral("demo-%1-%2")
            .arg(_delivered)
            .arg(QRandomGenerator::global()->generate() % 1000000, 6, 10, QLatin1Char('0'));
    _addFax(id, QDateTime::currentDateTime(), QStringLiteral("received"), _delivered + 2);
    Q_EMIT faxDelivered(id);
    return id;
}

void DemoInbox::_addFax(const QString& id, const QDateTime& receivedAt, const QString& status,
                        int serial) {
    // Serial 3 takes the fourth sender and serial 4 starts over with the first. With four senders,
    // three letters and two page counts, the combinations repeat after twelve faxes.
    const Sender& sender = senders[std::size_t(serial) % senders.size()];
    DemoFax fax{QString::fromLatin1(sender.number),
                QString::fromLatin1(sender.name),
                QString::fromLatin1(receivingNumber),
                receivedAt,
                serial % 2 == 1 ? 3 : 2,
                serial};
    boost::json::object record{{"id", id.toStdString()},
                               {"status", status.toStdString()},
                               {"receivedAt", iso(receivedAt)},
                               {"pageCount", fax.pageCount},
                               {"s3Key", "faxes/" + id.toStdString() + ".pdf"},
                               {"userId", _options.subject.toStdString()},
                               {"fromNumber", sender.number}};
    _service.addFax(std::move(record), drawDemoFax(fax));
}

} // namespace quorvel::test
