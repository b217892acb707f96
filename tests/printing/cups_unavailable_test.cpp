/*
 * Points libcups at a socket path that does not exist and checks that listing, printer status and
 * printing all raise PrintingServiceError, both straight from CupsPrintingService and through a
 * PrintingPackagePrinter built on it. A second test pins the exact text of that error.
 */
#include "printing/fax_printer.h"
#include "printing_service/cups_printing_service.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

using namespace quorvel;
using quorvel::test::runTask;

// libcups reads CUPS_SERVER once per thread; the service's worker threads start after this.
TEST(CupsUnavailable, ListingAndPrintingRaiseTheServiceError) {
    qputenv("CUPS_SERVER", "/nonexistent/quorvel-cups.sock");
    CupsPrintingService service;
    PrintingPackagePrinter printer(service);

    EXPECT_THROW(runTask(service.printers()), PrintingServiceError);
    // Through the printer the failure has to arrive as the same exception type, not as a status
    // value that would describe a printer.
    EXPECT_THROW(runTask(printer.printerStatus(QStringLiteral("anything"))), PrintingServiceError);
    EXPECT_THROW(runTask(printer.printPdf(QStringLiteral("anything"), QByteArray("%PDF-1.4"),
                                          QStringLiteral("Quorvel received fax"))),
                 PrintingServiceError);
    EXPECT_THROW(runTask(service.printPdf(QStringLiteral("anything"), QByteArray("%PDF-1.4"),
                                          QStringLiteral("Quorvel received fax"))),
                 PrintingServiceError);
}

// The user reads this text; libcups's errno wording ("Bad file descriptor") must not leak in.
TEST(CupsUnavailable, TheMessageSaysWhatToStartNotAnErrno) {
    // Set here as well, so that this test also holds when a filter runs it alone.
    qputenv("CUPS_SERVER", "/nonexistent/quorvel-cups.sock");
    CupsPrintingService service;
    try {
        runTask(service.printers());
        // A listing that returned normally would skip the handler, and without this line the test
        // would pass having compared nothing.
        FAIL() << "listing printers without a scheduler succeeded";
    } catch (const PrintingServiceError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("The printing system is not available. Check "
                                                  "that the CUPS service (cupsd) is running."));
    }
}
