#include "demo_inbox.h"
#include "fake_service.h"

#include <QCommandLineParser>
#include <QFile>
#include <QGuiApplication>
#include <QTextStream>

#include <algorithm>
#include <cstring>
#include <memory>

// The fake service as a process for end-to-end runs. Prints its base URL on the first line
// of stdout, then serves until killed. Scripted through POST "/_control/..." routes (JSON):
//   fax      {"record": {...fax as listed...}, "pdfBase64": "..."}   add a fax
//                                                  -> {"downloadPath": "/files/....pdf"}
//   status   {"id": "...", "status": "read"}                       change a fax's status
//   script   {"path": "/v1/inbox", "status": 500, "body": "...", "contentType": "...",
//             "delayMs": 0, "sticky": false, "dropConnection": false}
//   clock    {"skewSeconds": 7200}              the Date header runs that far ahead
//   tokens   {"sub": "...", "expiresIn": 3600}     -> access_token, refresh_token, client_id
//   revoke   {"sub": "..."}                        end every session of that user
//   outcome  {"kind": "approve|error|noRedirect|wrongState", "error": "...",
//             "error_description": "..."}          what the next browser visit gets
// and GET "/_control/requests" -> {"requests": [...], "faults": [...]}.
// With --demo it plays an account for trying the application (see DemoInbox).
int main(int argc, char** argv) {
    // Drawing the demo's faxes needs fonts, hence a QGuiApplication; it never shows anything.
    const bool demoMode = std::any_of(
        argv + 1, argv + argc, [](const char* arg) { return std::strcmp(arg, "--demo") == 0; });
    std::unique_ptr<QCoreApplication> app;
    if (demoMode) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        app = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local fake of the Quorvel cloud fax service"));
    parser.addHelpOption();
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("Port on 127.0.0.1 (0: any)."),
                                  QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption faxes(
        QStringLiteral("faxes"),
        QStringLiteral("JSON file: an array of fax records to start with."),
        QStringLiteral("file"));
    const QCommandLineOption subject(QStringLiteral("subject"),
                                     QStringLiteral("Who signs in through the browser."),
                                     QStringLiteral("sub"), QStringLiteral("user-1"));
    const QCommandLineOption demo(
        QStringLiteral("demo"),
        QStringLiteral("Demo mode: two old faxes, then a sample fax soon after the first listing "
                       "and one every --fax-every seconds."));
    const QCommandLineOption faxEvery(QStringLiteral("fax-every"),
                                      QStringLiteral("Seconds between demo faxes (default 90)."),
                                      QStringLiteral("seconds"), QStringLiteral("90"));
    parser.addOptions({port, faxes, subject, demo, faxEvery});
    parser.process(*app);

    quorvel::test::FakeQuorvelService service;
    service.enableControlRoutes(true);
    service.setSubject(parser.value(subject));
    if (parser.isSet(faxes)) {
        QFile file(parser.value(faxes));
        if (!file.open(QIODevice::ReadOnly)) {
            QTextStream(stderr) << "cannot read " << file.fileName() << '\n';
            return 2;
        }
        boost::system::error_code ec;
        const QByteArray text = file.readAll();
        const auto value =
            boost::json::parse(boost::json::string_view(text.constData(), text.size()), ec);
        if (ec || !value.is_array()) {
            QTextStream(stderr) << file.fileName() << " is not a JSON array\n";
            return 2;
        }
        for (const auto& record : value.as_array())
            if (record.is_object()) service.addFax(record.as_object());
    }
    std::unique_ptr<quorvel::test::DemoInbox> demoInbox;
    if (demoMode) {
        bool ok = false;
        const double every = parser.value(faxEvery).toDouble(&ok);
        if (!ok || every <= 0 || every > 86400) {
            QTextStream(stderr) << "--fax-every wants a number of seconds\n";
            return 2;
        }
        quorvel::test::DemoInbox::Options options;
        options.interval = std::chrono::milliseconds(qint64(every * 1000));
        options.subject = parser.value(subject);
        demoInbox = std::make_unique<quorvel::test::DemoInbox>(service, options);
        QObject::connect(demoInbox.get(), &quorvel::test::DemoInbox::faxDelivered,
                         [](const QString& id) {
                             QTextStream(stderr) << "demo: fax " << id << " received" << Qt::endl;
                         });
    }
    if (!service.start(quint16(parser.value(port).toUInt()))) {
        QTextStream(stderr) << "cannot listen on 127.0.0.1:" << parser.value(port) << '\n';
        return 1;
    }
    QTextStream(stdout) << service.baseUrl() << Qt::endl;
    return app->exec();
}
