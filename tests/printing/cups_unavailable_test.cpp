#include "printing/fax_printer.h"
#include "printing_service/cups_printing_service.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

using namespace quorvel;
using quorvel::test::runTask;

// Run with CUPS_SERVER naming a socket nobody listens on.
TEST(CupsUnavailable, ListingAndPrintingRaiseTheServiceError) {
    ASSERT_TRUE(qEnvironmentVariable("CUPS_SERVER").startsWith(u"/nonexistent/"))
        << "CUPS_SERVER must name a socket that does not exist";
    CupsPrintingService service;
    PrintingPackagePrinter printer(service);

    EXPECT_THROW(runTask(service.printers()), PrintingServiceError);
    EXPECT_THROW(runTask(printer.isAvailable(QStringLiteral("anything"))), PrintingServiceError);
    EXPECT_THROW(runTask(printer.printPdf(QStringLiteral("anything"), QByteArray("%PDF-1.4"),
                                          QStringLiteral("Quorvel received fax"))),
                 PrintingServiceError);
    EXPECT_THROW(runTask(service.printPdf(QStringLiteral("anything"), QByteArray("%PDF-1.4"),
                                          QStringLiteral("Quorvel received fax"))),
                 PrintingServiceError);
}
