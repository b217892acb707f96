/*
 * Checks PrintingPackagePrinter against a fake printing service that holds the printers, records
 * the jobs and can be told to fail. Each test sets up the fake, runs adapter calls to their end
 * with runTask, and compares the results with what the fake holds or recorded. Printers are chosen
 * by identifier, and a print looks that identifier up in a new listing before it sends the job.
 */
#include "printing/fax_printer.h"
#include "support/fake_printing_service.h"
#include "support/run_task.h"

#include <QTemporaryFile>

#include <gtest/gtest.h>
#include <unistd.h>

using namespace quorvel;
using quorvel::test::FakePrintingService;
using quorvel::test::runTask;

namespace {

ServicePrinter printer(const char* id, const char* name, bool isDefault = false) {
    return ServicePrinter{QString::fromUtf8(id), QString::fromUtf8(name), isDefault};
}

const QString jobName = QStringLiteral("Quorvel received fax");
const QByteArray pdf = QByteArrayLiteral("%PDF-1.4 fax");

class PrinterTest : public ::testing::Test {
protected:
    // Declared before the adapter that is built on it, so it is also destroyed after it. Tests
    // change it later and expect the adapter to see the change.
    FakePrintingService service;
    PrintingPackagePrinter printerAdapter{service};
};

TEST_F(PrinterTest, ListsEveryPrinterInServiceOrderWithSameDisplayNames) {
    // Two printers share a name, the default is not first and Alpha comes last, so merging by
    // name, sorting or moving the default to the front would each break the comparison.
    service.installed = {printer("front-desk", "Office", false),
                         printer("back-office", "Office", true),
                         printer("a-first", "Alpha", false)};

    const QList<PrinterInfo> printers = runTask(printerAdapter.listPrinters());

    const QList<PrinterInfo> expected = {
        {QStringLiteral("front-desk"), QStringLiteral("Office"), false},
        {QStringLiteral("back-office"), QStringLiteral("Office"), true},
        {QStringLiteral("a-first"), QStringLiteral("Alpha"), false},
    };
    EXPECT_EQ(printers, expected);
}

TEST_F(PrinterTest, SameDisplayNamePrintsOnTheChosenIdentifier) {
    // The chosen printer is the second "Office"; a lookup by display name that took the first
    // match would print on front-desk.
    service.installed = {printer("front-desk", "Office"), printer("back-office", "Office")};

    EXPECT_EQ(runTask(printerAdapter.printPdf(QStringLiteral("back-office"), pdf, jobName)).outcome,
              PrintOutcome::printed);

    ASSERT_EQ(service.jobs.size(), 1);
    EXPECT_EQ(service.jobs[0].printerId, QStringLiteral("back-office"));
    EXPECT_EQ(service.jobs[0].pdf, pdf);
    EXPECT_EQ(service.jobs[0].jobName, jobName);
}

TEST_F(PrinterTest, IdentifierMatchIsExactAndCaseSensitive) {
    service.installed = {printer("Front_Desk", "Front desk")};
    struct Case {
        const char* id;
        bool available;
    };
    for (const Case& c :
         {Case{"Front_Desk", true}, Case{"front_desk", false}, Case{"FRONT_DESK", false},
          Case{"Front_Desk ", false}, Case{"Front", false}, Case{"", false}}) {
        SCOPED_TRACE(c.id);
        const QString id = QString::fromUtf8(c.id);
        EXPECT_EQ(runTask(printerAdapter.printerStatus(id)).found, c.available);
        // The fake keeps its jobs between cases. Without this, the job of the first case would
        // still be counted in the second, which expects 0.
        service.jobs.clear();
        const PrintOutcome outcome = runTask(printerAdapter.printPdf(id, pdf, jobName)).outcome;
        EXPECT_EQ(outcome, c.available ? PrintOutcome::printed : PrintOutcome::printerMissing);
        EXPECT_EQ(service.jobs.size(), c.available ? 1 : 0);
    }
}

TEST_F(PrinterTest, PrinterRemovedAfterAvailabilityCheckIsMissingAndGetsNothing) {
    service.installed = {printer("front-desk", "Office")};
    ASSERT_TRUE(runTask(printerAdapter.printerStatus(QStringLiteral("front-desk"))).found);

    service.installed.clear();

    EXPECT_EQ(runTask(printerAdapter.printPdf(QStringLiteral("front-desk"), pdf, jobName)).outcome,
              PrintOutcome::printerMissing);
    EXPECT_TRUE(service.jobs.isEmpty());
    // One listing for printerStatus and one for printPdf; an adapter that reused the first listing
    // would leave this at 1.
    EXPECT_EQ(service.listings, 2) << "every print starts from a fresh listing";
}

TEST_F(PrinterTest, RefusedJobIsFailed) {
    service.installed = {printer("front-desk", "Office")};
    service.acceptJobs = false;

    EXPECT_EQ(runTask(printerAdapter.printPdf(QStringLiteral("front-desk"), pdf, jobName)).outcome,
              PrintOutcome::failed);
    // The fake records a job even when it refuses it, so this shows that the failure came from the
    // service and that the job was sent once.
    EXPECT_EQ(service.jobs.size(), 1);
}

TEST_F(PrinterTest, ServiceErrorsPropagate) {
    service.listingError = QStringLiteral("no print system");
    EXPECT_THROW(runTask(printerAdapter.listPrinters()), PrintingServiceError);
    EXPECT_THROW(runTask(printerAdapter.printerStatus(QStringLiteral("x"))), PrintingServiceError);
    EXPECT_THROW(runTask(printerAdapter.printPdf(QStringLiteral("x"), pdf, jobName)),
                 PrintingServiceError);

    service.listingError.reset();
    // The printer has to be listed now: with no match the print would end as printerMissing before
    // it reached printError.
    service.installed = {printer("front-desk", "Office")};
    service.printError = QStringLiteral("connection lost");
    EXPECT_THROW(runTask(printerAdapter.printPdf(QStringLiteral("front-desk"), pdf, jobName)),
                 PrintingServiceError);
}

TEST_F(PrinterTest, AFileDocumentReachesTheServiceAsItIs) {
    service.installed = {printer("front-desk", "Office")};
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write(pdf);
    file.flush();
    // The duplicate is a separate descriptor for the document, but it shares the file offset,
    // which stands after the 12 bytes just written. Reading the whole PDF therefore cannot start
    // from the current offset. The flush above matters too, as bytes still in QFile's buffer are
    // not visible through the descriptor.
    const PdfDocument document = PdfDocument::fromFile(::dup(int(file.handle())));

    EXPECT_EQ(
        runTask(printerAdapter.printPdf(QStringLiteral("front-desk"), document, jobName)).outcome,
        PrintOutcome::printed);
    ASSERT_EQ(service.jobs.size(), 1);
    EXPECT_EQ(service.jobs[0].pdf, pdf);
}

} // namespace
