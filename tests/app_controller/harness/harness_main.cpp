// The controller as a program without any window, for tests that kill it: it runs against the
// fake service process, keeps its session in a file, prints on a recording printing service
// and stamps with a marking stamper. Tells the test what happens on standard output, one line
// at a time:
//   HOLD <step>       it stopped at the step named by --hold and waits there to be killed
//   EVENT <kind>      the event log after the first poll, newest first
//   POLLED            the first poll ended; the program exits 0
//   ERROR <text>      start-up or the first poll failed; the program exits 1
//
// usage: controller-harness --service URL --data DIR --secrets FILE --jobs FILE
//            [--sign-in-as SUB] [--hold stamp|beforeJob|duringJob|followJob|afterPrinted]
//            [--exit-after-poll]
//   stamp         while a fax is being stamped
//   beforeJob     after the claim was saved, before the job reaches the printing service
//   duringJob     the service has recorded the job and not answered yet
//   followJob     the job went out and its id is saved; asking where it is, it stops
//   afterPrinted  the job completed and its outcome is saved
#include "api/http_transport.h"
#include "api/user_agent_client.h"
#include "app_controller/app_controller.h"
#include "common/start_detached.h"
#include "engine/binary_messenger.h"
#include "file_secret_store.h"
#include "platform/system_channel.h"
#include "recording_printing_service.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <unistd.h>

#include <cstdio>

using namespace quorvel;
using namespace quorvel::test;

namespace {

void say(const QString& line) {
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

// Waits forever: the test kills the process here.
QCoro::Task<> holdAt(const QString& step) {
    say(QStringLiteral("HOLD ") + step);
    const OneShot<void> never;
    co_await never;
}

// Marks the PDF instead of stamping it, as the tests' fake does; may hold while it stamps.
class MarkingStamper final : public PageStamper {
public:
    explicit MarkingStamper(bool hold)
        : PageStamper(QString())
        , _hold(hold) {}

    QCoro::Task<PdfDocument> stamp(QByteArray pdf, std::optional<int>, std::optional<QString>,
                                   std::optional<Instant>) override {
        if (_hold) co_await holdAt(QStringLiteral("stamp"));
        co_return PdfDocument("stamped:" + pdf);
    }

private:
    bool _hold;
};

// Tokens for `sub` from the fake service's control route, stored as a sign-in would.
QCoro::Task<> signInAs(QString base, QString sub, std::shared_ptr<TokenStore> tokens) {
    if (co_await tokens->tokens()) co_return;
    UserAgentClient http(std::make_shared<HttpTransport>(), QStringLiteral("harness"));
    const QJsonObject request{{QStringLiteral("sub"), sub}};
    const HttpResponse response = co_await http.post(
        QUrl(base + QStringLiteral("/_control/tokens")), {{"Content-Type", "application/json"}},
        QJsonDocument(request).toJson(), std::chrono::seconds(10));
    const QJsonObject answer = QJsonDocument::fromJson(response.body).object();
    co_await tokens->saveClientId(answer.value(QStringLiteral("client_id")).toString());
    co_await tokens->saveTokens(
        {answer.value(QStringLiteral("access_token")).toString(),
         answer.value(QStringLiteral("refresh_token")).toString(),
         SystemClock().now() +
             std::chrono::seconds(answer.value(QStringLiteral("expires_in")).toInt())});
}

void fail(const QString& what, std::exception_ptr error) {
    const QString text = messageOf(error);
    say(QStringLiteral("ERROR ") + what + QStringLiteral(": ") + text);
    QCoreApplication::exit(1);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption serviceOption(QStringLiteral("service"), {}, QStringLiteral("url"));
    const QCommandLineOption dataOption(QStringLiteral("data"), {}, QStringLiteral("dir"));
    const QCommandLineOption secretsOption(QStringLiteral("secrets"), {}, QStringLiteral("file"));
    const QCommandLineOption jobsOption(QStringLiteral("jobs"), {}, QStringLiteral("file"));
    const QCommandLineOption subOption(QStringLiteral("sign-in-as"), {}, QStringLiteral("sub"));
    const QCommandLineOption holdOption(QStringLiteral("hold"), {}, QStringLiteral("step"));
    const QCommandLineOption exitOption(QStringLiteral("exit-after-poll"));
    parser.addOptions(
        {serviceOption, dataOption, secretsOption, jobsOption, subOption, holdOption, exitOption});
    parser.process(app);
    const QString base = parser.value(serviceOption);
    const QString hold = parser.value(holdOption);

    RecordingPrintingService printing(parser.value(jobsOption), QStringLiteral("Office"));
    printing.onJob = [hold](RecordingPrintingService::Moment moment) -> QCoro::Task<> {
        if (moment == RecordingPrintingService::Moment::before && hold == u"beforeJob")
            co_await holdAt(hold);
        if (moment == RecordingPrintingService::Moment::after && hold == u"duringJob")
            co_await holdAt(hold);
    };
    printing.onJobStatus = [hold]() -> QCoro::Task<> {
        if (hold == u"followJob") co_await holdAt(hold);
    };
    const auto secrets = std::make_shared<FileSecretStore>(parser.value(secretsOption));
    MessageTransport transport; // no host behind it

    AppController::Dependencies dependencies;
    dependencies.secretStore = secrets;
    dependencies.printer = std::make_shared<PrintingPackagePrinter>(printing);
    dependencies.stamper = std::make_shared<MarkingStamper>(hold == u"stamp");
    dependencies.useSystemChannel(systemChannel(transport.libraryEnd()));
    dependencies.openUrl = [](QUrl) -> QCoro::Task<bool> { co_return false; };
    dependencies.dataDirectory = parser.value(dataOption);
    dependencies.environment = AppEnvironment::withUrls(base, base);
    AppController controller(dependencies);

    const bool exitAfterPoll = parser.isSet(exitOption);
    bool heldAfterPrinted = false;
    QObject::connect(&controller, &AppController::changed, [&] {
        if (hold == u"afterPrinted" && !heldAfterPrinted && !controller.events.isEmpty() &&
            controller.events.first().kind == PrintEventKind::printed) {
            // Inside the printed event's notification, just after the outcome's save.
            heldAfterPrinted = true;
            say(QStringLiteral("HOLD afterPrinted"));
            for (;;)
                ::pause();
        }
        if (!exitAfterPoll) return;
        if (controller.lastError) {
            say(QStringLiteral("ERROR ") + *controller.lastError);
            QCoreApplication::exit(1);
        } else if (controller.lastCheckedAt) {
            for (const PrintEvent& event : controller.events)
                say(QStringLiteral("EVENT ") + printEventKindName(event.kind));
            say(QStringLiteral("POLLED"));
            QCoreApplication::exit(0);
        }
    });

    const auto tokens = std::make_shared<TokenStore>(secrets, QStringLiteral("prod"));
    auto start = [&]() -> QCoro::Task<> {
        if (parser.isSet(subOption)) co_await signInAs(base, parser.value(subOption), tokens);
        co_await controller.init();
        if (!controller.signedIn) throw Error(QStringLiteral("not signed in"));
    };
    startDetached(start(), QStringLiteral("Start-up"), fail);
    return app.exec();
}
