#include "fake_service.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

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
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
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
    parser.addOptions({port, faxes, subject});
    parser.process(app);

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
    if (!service.start(quint16(parser.value(port).toUInt()))) {
        QTextStream(stderr) << "cannot listen on 127.0.0.1:" << parser.value(port) << '\n';
        return 1;
    }
    QTextStream(stdout) << service.baseUrl() << Qt::endl;
    return app.exec();
}
