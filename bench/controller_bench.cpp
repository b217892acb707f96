// The printing engine end to end: the controller against the fake service (a process of its
// own), stamping through the quorvel-stamper helper and a printer that takes every job at once.
//   1. 50 one-page faxes arrive at once: the time from the start of the poll that finds them
//      to the 50th job, and the ledger saves it made, with their share of that time.
//   2. Idle polls (unread count unchanged, no listing due): processor time per poll of this
//      process, and whether anything was written in the data folder.
// usage: controller_bench [--fax one_page.pdf] [--faxes 50] [--idle-polls 300]
// (bench/controller_bench.sh makes a G4 fax page and runs it.)
#include "api/http_transport.h"
#include "api/user_agent_client.h"
#include "app_controller/app_controller.h"
#include "auth/token_store.h"
#include "common/iso_time.h"
#include "engine/binary_messenger.h"
#include "ledger/ledger_store.h"
#include "platform/system_channel.h"
#include "support/fake_secret_store.h"
#include "support/manual_timers.h"
#include "support/run_task.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

double seconds(const timeval& t) {
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

// Adds user and system time over all threads of this process. RUSAGE_SELF leaves child processes
// out, so the fake service's work is not in the figures.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs the event loop on the calling thread until done() holds. The condition is tested before the
// first wait, so one that already holds returns without handling any event. A timeout ends the
// whole program with status 1, so callers need not check for it.
void runLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 120s) {
    QElapsedTimer clock;
    clock.start();
    // Wakes the loop now and then, so a wait never outlasts the limit.
    QTimer wake;
    wake.start(100ms);
    while (!done()) {
        if (clock.elapsed() > limit.count()) {
            std::fprintf(stderr, "timed out\n");
            std::exit(1);
        }
        // Blocks until an event arrives instead of spinning: a busy wait would add to the
        // processor time that cpuSeconds() reports for the polls.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

// A printer that takes every job at once and notes when.
class InstantPrinter final : public FaxPrinter {
public:
    // The list's size is also the source of job numbers, and main() compares it with the number of
    // faxes sent.
    QList<qint64> jobTimes; // QElapsedTimer::msecsSinceReference at each job
    QCoro::Task<QList<PrinterInfo>> listPrinters() override {
        co_return QList<PrinterInfo>{
            PrinterInfo{QStringLiteral("Office"), QStringLiteral("Office"), true}};
    }
    QCoro::Task<PrinterStatus> printerStatus(QString printerId) override {
        // The id must match the printerId that main() writes into settings.json; any other printer
        // is reported as not found.
        co_return PrinterStatus{.found = printerId == u"Office"};
    }
    QCoro::Task<Submission> printPdf(QString, PdfDocument pdf, QString) override {
        // An empty document fails and is not recorded, so jobTimes counts only jobs that carried
        // data.
        if (pdf.size() <= 0) co_return Submission{PrintOutcome::failed, {}};
        QElapsedTimer now;
        now.start();
        // A timer just started holds the present moment, so its reference time is a plain clock
        // reading. main() subtracts its own reading, taken the same way, from it.
        jobTimes.append(now.msecsSinceReference());
        // The size is read after the append, so job numbers start at 1.
        co_return Submission{PrintOutcome::printed, int(jobTimes.size())};
    }
    QCoro::Task<JobStatus> jobStatus(int) override {
        co_return JobStatus{.state = JobState::completed};
    }
};

// Counts what is written in a folder: every finished write, creation, rename and removal.
class FolderWatch {
public:
    // Non-blocking mode is what lets drain() stop: once the queue is empty, read() fails at once
    // instead of waiting for the next change.
    explicit FolderWatch(const QString& dir)
        : _fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // The watch covers the folder's direct entries, not those of its subfolders or of the
        // folder above.
        inotify_add_watch(_fd, QFile::encodeName(dir).constData(),
                          IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MODIFY);
    }
    ~FolderWatch() { ::close(_fd); }
    struct Counts {
        // Counts events, not files: one file created, written and closed adds at least three. It
        // serves to tell nothing from something, while ledgerReplaced counts saves.
        int writes = 0;
        int ledgerReplaced = 0; // renames onto the ledger file: one per save
    };
    // Reading removes the events from the queue, so each call reports what happened since the call
    // before, or since the watch was made. Calling it and dropping the result resets the count.
    Counts drain() {
        Counts counts;
        // The bytes are read in place as inotify_event records, so the buffer needs that type's
        // alignment.
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(_fd, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                ++counts.writes;
                // The name is padded with zero bytes, and building the QByteArray from a C string
                // stops at the first of them. A record with len 0 has no name to read.
                if ((event->mask & IN_MOVED_TO) && event->len > 0 &&
                    QByteArray(event->name) == "print-cache-prod.json")
                    ++counts.ledgerReplaced;
                // Records vary in length: a 16-byte header, then len bytes of padded name. With
                // len 32 the next record starts 48 bytes on.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return counts;
    }

private:
    int _fd;
};

} // namespace

// Exit status: 2 when the fax file or the service cannot be used, 3 when a poll fails or the job
// count is off, 4 when idle polls wrote or listed something, 0 otherwise. The steps depend on
// their order: service, tokens and settings first, then the controller, a seeding poll, the burst,
// and the idle polls on the settled state.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption faxOption(QStringLiteral("fax"), {}, QStringLiteral("pdf"));
    const QCommandLineOption countOption(QStringLiteral("faxes"), {}, QStringLiteral("n"),
                                         QStringLiteral("50"));
    const QCommandLineOption idleOption(QStringLiteral("idle-polls"), {}, QStringLiteral("n"),
                                        QStringLiteral("300"));
    parser.addOptions({faxOption, countOption, idleOption});
    parser.process(app);
    const int faxCount = parser.value(countOption).toInt();
    const int idlePolls = parser.value(idleOption).toInt();
    // A blank one-page document, used when --fax is not given.
    QByteArray faxPdf = QByteArrayLiteral(
        "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 "
        "R]/Count 1>>endobj\n3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>endobj\n"
        "trailer<</Root 1 0 R>>\n%%EOF\n");
    if (parser.isSet(faxOption)) {
        QFile file(parser.value(faxOption));
        if (!file.open(QIODevice::ReadOnly)) return 2;
        faxPdf = file.readAll();
    }

    QProcess service;
    service.start(QStringLiteral(FAKE_SERVICE_EXECUTABLE), {});
    // The service's first line of output is its base address, so nothing can be sent to it before
    // that line has arrived.
    if (!service.waitForStarted(5000) || !service.waitForReadyRead(5000)) return 2;
    const QString base = QString::fromUtf8(service.readLine()).trimmed();
    UserAgentClient http(std::make_shared<HttpTransport>(), QStringLiteral("bench"));
    const auto control = [&](const char* route, const QJsonObject& body) {
        return runTask(http.post(QUrl(base + QStringLiteral("/_control/") + QLatin1String(route)),
                                 {{"Content-Type", "application/json"}},
                                 QJsonDocument(body).toJson(), 10s))
            .body;
    };
    // Puts one fax in the service's inbox, received `ago` before the real present. The default
    // burst of 50 spans ages from 90 down to 41 seconds.
    const auto addFax = [&](const QString& id, std::chrono::seconds ago) {
        const QJsonObject record{
            {QStringLiteral("id"), id},
            {QStringLiteral("status"), QStringLiteral("received")},
            {QStringLiteral("receivedAt"), formatIso(SystemClock().now() - ago)},
            {QStringLiteral("pageCount"), 1},
            {QStringLiteral("s3Key"), QStringLiteral("faxes/") + id},
            {QStringLiteral("userId"), QStringLiteral("user-1")},
            {QStringLiteral("fromNumber"), QStringLiteral("+12125550100")}};
        control("fax", {{QStringLiteral("record"), record},
                        {QStringLiteral("pdfBase64"), QString::fromLatin1(faxPdf.toBase64())}});
    };

    // A signed-in account with a printer chosen and an inbox seeded by a first poll.
    const auto secrets = std::make_shared<FakeSecretStore>();
    const auto tokens = std::make_shared<TokenStore>(secrets, QStringLiteral("prod"));
    const QJsonObject issued =
        QJsonDocument::fromJson(
            control("tokens", {{QStringLiteral("sub"), QStringLiteral("user-1")}}))
            .object();
    runTask(tokens->saveClientId(issued.value(QStringLiteral("client_id")).toString()));
    runTask(tokens->saveTokens({issued.value(QStringLiteral("access_token")).toString(),
                                issued.value(QStringLiteral("refresh_token")).toString(),
                                SystemClock().now() + 1h}));
    QTemporaryDir dir;
    // A subfolder, so that the probe ledger saved later in the parent stays out of the watched
    // folder.
    const QString data = dir.filePath(QStringLiteral("data"));
    QDir().mkpath(data);
    {
        // The enclosing block destroys the QFile, which flushes and closes it before the
        // controller starts.
        QFile settings(data + QStringLiteral("/settings.json"));
        settings.open(QIODevice::WriteOnly);
        settings.write(R"({"printerId":"Office","printerName":"Office"})");
    }
    // In the inbox before the controller's first poll. It must not be printed: the job count after
    // the burst has to equal the burst's faxes alone.
    addFax(QStringLiteral("old"), 3600s);

    const auto printer = std::make_shared<InstantPrinter>();
    // Polls happen only when the lambda below fires them, so no waiting between polls enters the
    // timings.
    const auto timers = std::make_shared<ManualTimers>();
    // Declared before the controller, so it is destroyed after it.
    MessageTransport transport;
    AppController::Dependencies dependencies;
    dependencies.secretStore = secrets;
    dependencies.printer = printer;
    dependencies.stamper = std::make_shared<PageStamper>(QStringLiteral(QUORVEL_STAMPER_PATH));
    dependencies.useSystemChannel(systemChannel(transport.libraryEnd()));
    dependencies.openUrl = [](QUrl) -> QCoro::Task<bool> { co_return false; };
    dependencies.timers = timers;
    dependencies.dataDirectory = data;
    dependencies.environment = AppEnvironment::withUrls(base, base);
    AppController controller(dependencies);
    runTask(controller.init());

    // Fires the poll timer as the event loop would and waits for the tick to end (it re-arms).
    const auto poll = [&] {
        // Re-arming adds to the list of all timers made, so a longer list than before the firing
        // marks the end of the tick.
        const qsizetype armed = timers->all().size();
        const auto pending = timers->pending(false);
        if (pending.isEmpty()) std::exit(3);
        ManualTimers::fire(pending.last());
        runLoopUntil([&] { return timers->all().size() > armed; });
        // Without this check a poll that failed early would pass for a fast one.
        if (controller.lastError) {
            std::fprintf(stderr, "poll failed: %s\n", qPrintable(*controller.lastError));
            std::exit(3);
        }
    };
    poll(); // seeds

    // 1. A burst of faxes.
    for (int i = 0; i < faxCount; ++i)
        addFax(QStringLiteral("burst-%1").arg(i), std::chrono::seconds(90 - i % 60));
    // Created after the seeding poll, so the writes of start-up and seeding are not counted.
    FolderWatch watch(data);
    QElapsedTimer start;
    start.start();
    const qint64 startedAt = start.msecsSinceReference();
    const double cpuBefore = cpuSeconds();
    poll();
    const double cycleCpu = cpuSeconds() - cpuBefore;
    if (printer->jobTimes.size() != faxCount) {
        std::fprintf(stderr, "%lld jobs, not %d\n", qint64(printer->jobTimes.size()), faxCount);
        return 3;
    }
    const qint64 toLastJob = printer->jobTimes.last() - startedAt;
    const int saves = watch.drain().ledgerReplaced;

    // What one save of the ledger as it now is costs, written the same way beside it.
    const QString ledgerPath = data + QStringLiteral("/print-cache-prod.json");
    QFile ledgerFile(ledgerPath);
    ledgerFile.open(QIODevice::ReadOnly);
    const PrintLedger ledger = LedgerStore::decode(ledgerFile.readAll());
    // Saved under the same temporary folder as the real ledger, but outside the watched one.
    const LedgerStore probe(dir.filePath(QStringLiteral("probe.json")));
    QElapsedTimer saveClock;
    saveClock.start();
    const int probes = 50;
    for (int i = 0; i < probes; ++i)
        runTask(probe.save(ledger));
    // Mean milliseconds a save: 100,000,000 ns over 50 probes gives 2.00.
    const double perSave = double(saveClock.nsecsElapsed()) / probes / 1e6;

    std::printf("burst: %d one-page faxes, first poll to last job %lld ms (%.1f ms a fax), "
                "processor time of this process %.0f ms\n",
                faxCount, toLastJob, double(toLastJob) / faxCount, cycleCpu * 1000);
    // An upper bound, because the ledger grows during the burst and earlier saves wrote less. For
    // example, 10 saves at 2 ms are 20 ms, or 2.5% of an 800 ms cycle.
    std::printf("ledger saves in the burst: %d; one save of the final ledger (%lld bytes) "
                "%.2f ms, so at most %.0f ms in all = %.1f%% of the cycle\n",
                saves, qint64(QFileInfo(ledgerPath).size()), perSave, perSave * saves,
                100.0 * perSave * saves / double(toLastJob));

    // 2. Idle polls.
    watch.drain();
    const QByteArray listedBefore =
        runTask(http.get(QUrl(base + QStringLiteral("/_control/requests")), {}, 10s)).body;
    // The service's request log already holds the listings of the earlier polls, so only the
    // difference between two counts says what the idle polls asked for.
    const int listingsBefore = int(listedBefore.count("\"path\":\"/v1/inbox\""));
    QElapsedTimer idleClock;
    idleClock.start();
    // Read after the log request, so that request's cost is left out.
    const double idleCpuBefore = cpuSeconds();
    for (int i = 0; i < idlePolls; ++i)
        poll();
    const double idleCpu = cpuSeconds() - idleCpuBefore;
    const qint64 idleWall = idleClock.elapsed();
    // Drained before the log is fetched again; the earlier drain discarded the burst's events.
    const auto written = watch.drain();
    const QByteArray listedAfter =
        runTask(http.get(QUrl(base + QStringLiteral("/_control/requests")), {}, 10s)).body;
    const int listings = int(listedAfter.count("\"path\":\"/v1/inbox\"")) - listingsBefore;
    std::printf("idle: %d polls, %.0f us processor time a poll (this process), %.2f ms wall a "
                "poll; %d listings, %d writes in the data folder\n",
                idlePolls, idleCpu / idlePolls * 1e6, double(idleWall) / idlePolls, listings,
                written.writes);

    service.kill();
    // Waits for the killed process to end, so the QProcess is not destroyed while it still runs.
    service.waitForFinished(5000);
    return written.writes == 0 && listings == 0 ? 0 : 4;
}
