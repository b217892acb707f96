// Real process deaths: the controller runs as its own process (the harness) against the fake
// service as its own process, and is killed with SIGKILL at each dangerous moment of printing a
// fax. The process is then started again on the same files: no fax may be lost, and none may
// print twice.
#include "api/http_transport.h"
#include "api/user_agent_client.h"
#include "common/iso_time.h"
#include "ledger/ledger_store.h"
#include "support/files.h"
#include "support/run_task.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using test::readAll;
using test::runTask;
using test::writePlain;

void PrintTo(LedgerState state, std::ostream* out) {
    static const char* names[] = {"seen",  "pending", "claimed", "printed", "printedUncertain",
                                  "retry", "gaveUp",  "gone"};
    *out << names[int(state)];
}

struct KillCase {
    const char* name;
    const char* hold; // the harness's step to stop at; nullptr: the fake service holds the download
    bool claimed;     // the claim of the fax being printed was on disk when it died
    bool jobRecorded = false; // and with it the id of the job that had gone out
};

void PrintTo(const KillCase& killCase, std::ostream* out) {
    *out << killCase.name;
}

class CrashSafety : public ::testing::TestWithParam<KillCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        service.start(QStringLiteral(FAKE_SERVICE_EXECUTABLE), {});
        ASSERT_TRUE(service.waitForStarted(5000));
        ASSERT_TRUE(service.waitForReadyRead(5000));
        base = QString::fromUtf8(service.readLine()).trimmed();
        ASSERT_TRUE(base.startsWith(u"http://127.0.0.1:"_s));
        QDir().mkpath(dataDir());
        writePlain(dataDir() + u"/settings.json"_s,
                   R"({"printerId":"Office","printerName":"Office"})");
    }
    void TearDown() override {
        service.kill();
        service.waitForFinished(5000);
    }

    QByteArray control(const char* route, const QJsonObject& body) {
        const auto response = runTask(http.post(QUrl(base + u"/_control/"_s + QLatin1String(route)),
                                                {{"Content-Type", "application/json"}},
                                                QJsonDocument(body).toJson(), 5s));
        EXPECT_EQ(response.status, 200) << route;
        return response.body;
    }

    // Adds a fax received `ago` before now; returns the route of its download.
    QString addFax(const QString& id, std::chrono::seconds ago) {
        const QByteArray pdf = "%PDF-1.4\n%fax:" + id.toUtf8() + "\n%%EOF\n";
        const QJsonObject record{{u"id"_s, id},
                                 {u"status"_s, u"received"_s},
                                 {u"receivedAt"_s, formatIso(SystemClock().now() - ago)},
                                 {u"pageCount"_s, 1},
                                 {u"s3Key"_s, u"faxes/"_s + id},
                                 {u"userId"_s, u"user-1"_s},
                                 {u"fromNumber"_s, u"+15550001111"_s}};
        const QByteArray answer = control(
            "fax", {{u"record"_s, record}, {u"pdfBase64"_s, QString::fromLatin1(pdf.toBase64())}});
        return QJsonDocument::fromJson(answer).object().value(u"downloadPath"_s).toString();
    }

    bool requested(const QString& path) {
        const auto log = runTask(http.get(QUrl(base + u"/_control/requests"_s), {}, 5s));
        for (const auto request :
             QJsonDocument::fromJson(log.body).object()[u"requests"_s].toArray())
            if (request.toObject()[u"path"_s].toString() == path) return true;
        return false;
    }

    QStringList harnessArguments() const {
        return {u"--service"_s, base,           u"--data"_s,
                dataDir(),      u"--secrets"_s, dir.filePath(u"secrets.json"_s),
                u"--jobs"_s,    jobsFile(),     u"--sign-in-as"_s,
                u"user-1"_s};
    }

    // Runs the harness through its first poll; returns what it said.
    QStringList runThroughAPoll() {
        QProcess harness;
        harness.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        harness.start(QStringLiteral(HARNESS_EXECUTABLE), harnessArguments()
                                                              << u"--exit-after-poll"_s);
        EXPECT_TRUE(harness.waitForFinished(60000));
        const QStringList lines =
            QString::fromUtf8(harness.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        EXPECT_EQ(harness.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(harness.exitCode(), 0) << lines.join(u'\n').toStdString();
        EXPECT_TRUE(lines.contains(u"POLLED"_s)) << lines.join(u'\n').toStdString();
        return lines;
    }

    // Runs the harness until `killNow` answers true, then kills it with SIGKILL.
    void runAndKill(QStringList extra, const std::function<bool(const QStringList&)>& killNow) {
        QProcess harness;
        harness.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        harness.start(QStringLiteral(HARNESS_EXECUTABLE), harnessArguments() << extra);
        ASSERT_TRUE(harness.waitForStarted(5000));
        QStringList lines;
        QElapsedTimer clock;
        clock.start();
        while (!killNow(lines)) {
            ASSERT_LT(clock.elapsed(), 30000) << lines.join(u'\n').toStdString();
            ASSERT_EQ(harness.state(), QProcess::Running) << lines.join(u'\n').toStdString();
            harness.waitForReadyRead(20);
            while (harness.canReadLine())
                lines << QString::fromUtf8(harness.readLine()).trimmed();
        }
        harness.kill(); // SIGKILL
        ASSERT_TRUE(harness.waitForFinished(5000));
        EXPECT_EQ(harness.exitStatus(), QProcess::CrashExit);
    }

    // How many times each fax was printed.
    QMap<QString, int> jobsPerFax() const {
        QMap<QString, int> counts;
        for (const QByteArray& line : readAll(jobsFile()).split('\n')) {
            if (line.isEmpty() || line == "<missing>") continue;
            const QList<QByteArray> fields = line.split(' ');
            EXPECT_TRUE(line.contains(" Quorvel received fax Office")) << line.toStdString();
            ++counts[QString::fromUtf8(fields.value(0))];
        }
        return counts;
    }

    std::optional<LedgerState> stateOnDisk(const QString& faxId) const {
        const PrintLedger ledger =
            LedgerStore::decode(readAll(dataDir() + u"/print-cache-prod.json"_s));
        for (const auto& [owner, section] : ledger.owners)
            if (const LedgerEntry* entry = section.entries.find(faxId)) return entry->state;
        return std::nullopt;
    }

    QString dataDir() const { return dir.filePath(u"data"_s); }
    QString jobsFile() const { return dir.filePath(u"jobs.txt"_s); }

    QTemporaryDir dir;
    QProcess service;
    QString base;
    UserAgentClient http{std::make_shared<HttpTransport>(), u"crash-test"_s};
};

TEST_P(CrashSafety, TheRestartedAppPrintsEveryFaxAtMostOnceAndLosesNone) {
    // A first run seeds the inbox.
    addFax(u"old"_s, 3600s);
    runThroughAPoll();
    ASSERT_EQ(stateOnDisk(u"old"_s), LedgerState::seen);

    // Two faxes arrive; the app dies while it prints the older one.
    const QString download = addFax(u"first"_s, 120s);
    addFax(u"second"_s, 60s);
    if (GetParam().hold) {
        runAndKill({u"--hold"_s, QString::fromLatin1(GetParam().hold)},
                   [&](const QStringList& lines) {
                       return lines.contains(u"HOLD "_s + QString::fromLatin1(GetParam().hold));
                   });
    } else {
        control("script", {{u"path"_s, download}, {u"delayMs"_s, 30000}});
        runAndKill({}, [&](const QStringList&) { return requested(download); });
    }
    if (HasFatalFailure()) return;
    const auto printedBefore = jobsPerFax();

    // Started again: recovers, then polls.
    const QStringList said = runThroughAPoll();
    const auto printed = jobsPerFax();
    EXPECT_EQ(printed.value(u"old"_s), 0);
    EXPECT_EQ(printed.value(u"second"_s), 1);
    EXPECT_EQ(stateOnDisk(u"second"_s), LedgerState::printed);
    if (GetParam().jobRecorded) {
        // The job is followed to its end after the restart, and counts as printed once the
        // scheduler says so: never sent again, never a guess.
        EXPECT_EQ(printedBefore.value(u"first"_s), 1);
        EXPECT_EQ(printed.value(u"first"_s), 1);
        EXPECT_EQ(stateOnDisk(u"first"_s), LedgerState::printed);
        EXPECT_EQ(said.count(u"EVENT interrupted"_s), 0) << said.join(u'\n').toStdString();
    } else if (GetParam().claimed) {
        // The job may have reached the printer: it is never sent again.
        EXPECT_EQ(printed.value(u"first"_s), printedBefore.value(u"first"_s));
        EXPECT_LE(printed.value(u"first"_s), 1);
        EXPECT_EQ(stateOnDisk(u"first"_s), LedgerState::printedUncertain);
        EXPECT_EQ(said.count(u"EVENT interrupted"_s), 1) << said.join(u'\n').toStdString();
    } else {
        EXPECT_EQ(printedBefore.value(u"first"_s), 0);
        EXPECT_EQ(printed.value(u"first"_s), 1);
        EXPECT_EQ(stateOnDisk(u"first"_s), LedgerState::printed);
        EXPECT_EQ(said.count(u"EVENT interrupted"_s), 0);
    }
    EXPECT_EQ(said.count(u"EVENT printed"_s), GetParam().claimed && !GetParam().jobRecorded ? 1 : 2)
        << said.join(u'\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Controller, CrashSafety,
                         ::testing::Values(KillCase{"WhileDownloading", nullptr, false},
                                           KillCase{"WhileStamping", "stamp", false},
                                           KillCase{"AfterTheClaimBeforeTheJob", "beforeJob", true},
                                           KillCase{"WhileTheJobIsSent", "duringJob", true},
                                           KillCase{"AfterTheJobIsRecordedBeforeItEnds",
                                                    "followJob", true, true},
                                           KillCase{"AfterTheOutcome", "afterPrinted", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quorvel
