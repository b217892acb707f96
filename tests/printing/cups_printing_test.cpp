/*
 * Runs the CUPS service, and the printer adapter on top of it, against a live cupsd. Tests create
 * their own queues, send small PDFs through the adapter and then check the result from outside,
 * through the scheduler's job list or by reading the output file with pdftotext and pdfinfo.
 * Outcomes are checked for queues that print, refuse, hold or do not exist.
 */
#include "printing/cups_queue.h"
#include "printing/fax_printer.h"
#include "printing/test_pdf.h"
#include "printing_service/cups_printing_service.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <climits>

using namespace quorvel;
using namespace quorvel::test;

namespace {

class CupsTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no queue is created without the
    // private scheduler. A variable that is set but empty counts as missing.
    void SetUp() override {
        if (cupsDir().isEmpty() || qEnvironmentVariableIsEmpty("CUPS_SERVER"))
            GTEST_FAIL() << "QUORVEL_TEST_CUPS_DIR and CUPS_SERVER are not set: run this test "
                            "through scripts/test.sh or after services_start from "
                            "tests/env/services.sh";
    }

    // Points into the caller's list, so the list must outlive the result; a temporary would leave
    // it dangling. The id must match exactly, case included, and null means it is not listed.
    const ServicePrinter* find(const QList<ServicePrinter>& printers, const QString& id) {
        for (const ServicePrinter& printer : printers)
            if (printer.id == id) return &printer;
        return nullptr;
    }

    // Declared before the adapter, which is constructed from it: members are built in order of
    // declaration.
    CupsPrintingService service;
    PrintingPackagePrinter printer{service};
};

TEST_F(CupsTest, ListsQueuesWithDisplayNamesAndTheDefault) {
    // Two queues share this display name, so they can be told apart by id alone. The process id
    // keeps it distinct from that of a test process running in parallel.
    const QString shared = QStringLiteral("Front desk %1").arg(QCoreApplication::applicationPid());
    Queue first("first", shared), second("second", shared), plain("plain");
    ASSERT_TRUE(first.ok() && second.ok() && plain.ok());
    second.makeDefault();

    const QList<ServicePrinter> printers = runTask(service.printers());

    const ServicePrinter* a = find(printers, first.name());
    const ServicePrinter* b = find(printers, second.name());
    const ServicePrinter* c = find(printers, plain.name());
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->name, shared);
    EXPECT_EQ(b->name, shared);
    EXPECT_EQ(c->name, plain.name()) << "without printer-info the name is the queue's";
    // Same display name as the default queue, so a default matched by name would be wrong here.
    EXPECT_FALSE(a->isDefault);
    EXPECT_TRUE(b->isDefault);
    EXPECT_FALSE(c->isDefault);

    // Other tests add and remove queues meanwhile, so compare ours only.
    const QList<PrinterInfo> infos = runTask(printer.listPrinters());
    for (const ServicePrinter* expected : {a, b, c}) {
        const auto info = std::find_if(infos.begin(), infos.end(),
                                       [&](const PrinterInfo& p) { return p.id == expected->id; });
        // Must stop the test on a miss, since the next line dereferences the iterator.
        ASSERT_NE(info, infos.end());
        EXPECT_EQ(*info, (PrinterInfo{expected->id, expected->name, expected->isDefault}));
    }
}

TEST_F(CupsTest, PrintsThePdfUnderTheJobName) {
    Queue queue("print", u"Fax out"_qs);
    ASSERT_TRUE(queue.ok());
    const QByteArray pdf = makePdf(
        {PdfPage{.text = u"Quorvel first page"_qs}, PdfPage{.text = u"Quorvel second page"_qs}});

    ASSERT_TRUE(runTask(printer.printerStatus(queue.name())).found);
    // The printed outcome means that the scheduler took the job, not that paper came out; a
    // stopped queue gives the same outcome.
    EXPECT_EQ(runTask(printer.printPdf(queue.name(), pdf, jobName)).outcome, PrintOutcome::printed);

    // The output is written after submission, so the file must not be read before this. The wait
    // also ends for canceled or aborted jobs, hence the state check below.
    ASSERT_TRUE(queue.waitUntilPrinted());
    const QList<Queue::Job> jobs = queue.jobs();
    ASSERT_EQ(jobs.size(), 1);
    EXPECT_EQ(jobs[0].title, jobName);
    EXPECT_EQ(jobs[0].state, IPP_JSTATE_COMPLETED);
    // The final dash sends the text to standard output, where run() collects it.
    const Command text = run(u"pdftotext"_qs, {u"-layout"_qs, queue.outputPath(), u"-"_qs});
    ASSERT_EQ(text.exitCode, 0) << text.output.toStdString();
    EXPECT_TRUE(text.output.contains(u"Quorvel first page"_qs)) << text.output.toStdString();
    EXPECT_TRUE(text.output.contains(u"Quorvel second page"_qs)) << text.output.toStdString();
    const Command info = run(u"pdfinfo"_qs, {queue.outputPath()});
    // The newline in the pattern keeps a count such as 20 from matching.
    EXPECT_TRUE(info.output.contains(QRegularExpression(u"Pages:\\s+2\\n"_qs)))
        << info.output.toStdString();
}

TEST_F(CupsTest, InstanceIsItsOwnPrinterWithItsOwnOptions) {
    Queue queue("instance", u"Two up"_qs);
    ASSERT_TRUE(queue.ok());
    // The user's lpoptions (a private HOME per test process) define the instance.
    const QString options = QDir::homePath() + u"/.cups/lpoptions"_qs;
    ASSERT_TRUE(QDir().mkpath(QDir::homePath() + u"/.cups"_qs));
    QFile file(options);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Defines instance "twoup" of this queue with its own option. It has to be on disk before the
    // service lists printers.
    file.write("Dest " + queue.name().toUtf8() + "/twoup number-up=2\n");
    file.close();
    // Runs on an early return from a failed ASSERT too, so the instance does not leak into later
    // tests of this process.
    const auto removeOptions = qScopeGuard([&] { QFile::remove(options); });
    const QString id = queue.name() + u"/twoup"_qs;

    const QList<ServicePrinter> printers = runTask(service.printers());
    const ServicePrinter* instance = find(printers, id);
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance->name, u"Two up"_qs);
    EXPECT_TRUE(find(printers, queue.name()));

    // Four pages at two per sheet give two output pages; if the instance's option were lost there
    // would be four.
    const QByteArray pdf = makePdf({PdfPage{}, PdfPage{}, PdfPage{}, PdfPage{}});
    EXPECT_EQ(runTask(printer.printPdf(id, pdf, jobName)).outcome, PrintOutcome::printed);
    // Jobs sent to the instance belong to the underlying queue, so its job list and output file
    // are the ones to watch.
    ASSERT_TRUE(queue.waitUntilPrinted());
    const Command info = run(u"pdfinfo"_qs, {queue.outputPath()});
    EXPECT_TRUE(info.output.contains(QRegularExpression(u"Pages:\\s+2\\n"_qs)))
        << "the instance prints two pages per sheet: " << info.output.toStdString();
}

TEST_F(CupsTest, RejectingQueueFails) {
    Queue queue("rejecting");
    ASSERT_TRUE(queue.ok());
    queue.reject();

    // The queue exists, so a refusal is reported as failed and not as printerMissing.
    EXPECT_EQ(runTask(printer.printPdf(queue.name(), makePdf({PdfPage{}}), jobName)).outcome,
              PrintOutcome::failed);
    EXPECT_TRUE(queue.jobs().isEmpty());
}

TEST_F(CupsTest, StoppedQueueAcceptsAndHoldsTheJob) {
    Queue queue("stopped");
    ASSERT_TRUE(queue.ok());
    queue.stop();

    EXPECT_TRUE(runTask(printer.printerStatus(queue.name())).found)
        << "an unavailable printer is present";
    EXPECT_EQ(runTask(printer.printPdf(queue.name(), makePdf({PdfPage{}}), jobName)).outcome,
              PrintOutcome::printed);
    const QList<Queue::Job> jobs = queue.jobs();
    ASSERT_EQ(jobs.size(), 1);
    // IPP job states are ordered numbers: pending, held and processing come before stopped, and
    // the ended states after it.
    EXPECT_LT(jobs[0].state, IPP_JSTATE_STOPPED) << "held until the queue resumes";
}

TEST_F(CupsTest, UnknownOrCaseDifferingIdentifierSendsNothing) {
    // Mixed case on purpose, so that both the lower-case and upper-case spellings differ from the
    // real name.
    Queue queue("Exact");
    ASSERT_TRUE(queue.ok());
    const QByteArray pdf = makePdf({PdfPage{}});

    for (const QString& id :
         {queue.name().toLower(), queue.name().toUpper(), queue.name() + u"_gone"_qs, QString()}) {
        SCOPED_TRACE(id.toStdString());
        EXPECT_FALSE(runTask(printer.printerStatus(id)).found);
        // The adapter names the reason, while the service called directly just returns no job id.
        EXPECT_EQ(runTask(printer.printPdf(id, pdf, jobName)).outcome,
                  PrintOutcome::printerMissing);
        // CUPS itself matches queue names ignoring case; the service must not.
        EXPECT_FALSE(runTask(service.printPdf(id, pdf, jobName)));
    }
    // Checked on the real queue after all four ids, because a job sent under another spelling
    // would have landed here.
    EXPECT_TRUE(queue.jobs().isEmpty());
}

} // namespace
