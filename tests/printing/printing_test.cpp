#include "printing/fax_printer.h"
#include "printing/printing_rasterizer.h"
#include "support/fake_printing_service.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <climits>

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
    FakePrintingService service;
    PrintingPackagePrinter printerAdapter{service};
};

TEST_F(PrinterTest, ListsEveryPrinterInServiceOrderWithSameDisplayNames) {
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
    service.installed = {printer("front-desk", "Office"), printer("back-office", "Office")};

    EXPECT_EQ(runTask(printerAdapter.printPdf(QStringLiteral("back-office"), pdf, jobName)),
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
        EXPECT_EQ(runTask(printerAdapter.isAvailable(id)), c.available);
        service.jobs.clear();
        const PrintOutcome outcome = runTask(printerAdapter.printPdf(id, pdf, jobName));
        EXPECT_EQ(outcome, c.available ? PrintOutcome::printed : PrintOutcome::printerMissing);
        EXPECT_EQ(service.jobs.size(), c.available ? 1 : 0);
    }
}

TEST_F(PrinterTest, PrinterRemovedAfterAvailabilityCheckIsMissingAndGetsNothing) {
    service.installed = {printer("front-desk", "Office")};
    ASSERT_TRUE(runTask(printerAdapter.isAvailable(QStringLiteral("front-desk"))));

    service.installed.clear();

    EXPECT_EQ(runTask(printerAdapter.printPdf(QStringLiteral("front-desk"), pdf, jobName)),
              PrintOutcome::printerMissing);
    EXPECT_TRUE(service.jobs.isEmpty());
    EXPECT_EQ(service.listings, 2) << "every print starts from a fresh listing";
}

TEST_F(PrinterTest, RefusedJobIsFailed) {
    service.installed = {printer("front-desk", "Office")};
    service.acceptJobs = false;

    EXPECT_EQ(runTask(printerAdapter.printPdf(QStringLiteral("front-desk"), pdf, jobName)),
              PrintOutcome::failed);
    EXPECT_EQ(service.jobs.size(), 1);
}

TEST_F(PrinterTest, ServiceErrorsPropagate) {
    service.listingError = QStringLiteral("no print system");
    EXPECT_THROW(runTask(printerAdapter.listPrinters()), PrintingServiceError);
    EXPECT_THROW(runTask(printerAdapter.isAvailable(QStringLiteral("x"))), PrintingServiceError);
    EXPECT_THROW(runTask(printerAdapter.printPdf(QStringLiteral("x"), pdf, jobName)),
                 PrintingServiceError);

    service.listingError.reset();
    service.installed = {printer("front-desk", "Office")};
    service.printError = QStringLiteral("connection lost");
    EXPECT_THROW(runTask(printerAdapter.printPdf(QStringLiteral("front-desk"), pdf, jobName)),
                 PrintingServiceError);
}

// Pages told apart by their size.
PageImage page(int n) {
    return PageImage{n, 1, QByteArray(n * 4, char(n))};
}

QCoro::Task<QList<PageImage>> collect(PageRasterizer& rasterizer, QByteArray document, double dpi,
                                      int limit = INT_MAX) {
    QList<PageImage> images;
    auto pages = rasterizer.rasterize(std::move(document), dpi, PixelFormat::grey);
    for (auto it = co_await pages.begin(); it != pages.end(); co_await ++it) {
        images.append(*it);
        if (images.size() >= limit) break;
    }
    co_return images;
}

class RasterizerTest : public ::testing::Test {
protected:
    FakePrintingService service;
    PrintingRasterizer rasterizer{service};
};

TEST_F(RasterizerTest, ThreePagesTakeFourRequestsAndGiveThreeImagesInOrder) {
    service.pages = {page(1), page(2), page(3)};

    const QList<PageImage> images = runTask(collect(rasterizer, pdf, 200));

    ASSERT_EQ(images.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(images[i].width, i + 1);
        EXPECT_EQ(images[i].pixels, page(i + 1).pixels);
    }
    EXPECT_EQ(service.pageRequests, (QList<int>{0, 1, 2, 3}));
    EXPECT_EQ(service.requestedDpi, (QList<double>{200, 200, 200, 200}));
    EXPECT_EQ(service.requestedFormats, QList<PixelFormat>(4, PixelFormat::grey));
    EXPECT_EQ(service.opened, QList<QByteArray>{pdf}) << "the document is handed over once";
}

TEST_F(RasterizerTest, EmptyDocumentGivesNoImages) {
    EXPECT_TRUE(runTask(collect(rasterizer, pdf, 200)).isEmpty());
    EXPECT_EQ(service.pageRequests, QList<int>{0});
}

TEST_F(RasterizerTest, ConsumerThatStopsAfterTheFirstImageCausesNoFurtherRequests) {
    service.pages = {page(1), page(2), page(3)};

    const QList<PageImage> images = runTask(collect(rasterizer, pdf, 200, 1));

    EXPECT_EQ(images.size(), 1);
    EXPECT_EQ(service.pageRequests, QList<int>{0});
}

TEST_F(RasterizerTest, PageErrorEndsTheSequenceAfterTheImagesBeforeIt) {
    service.pages = {page(1), page(2), page(3)};
    service.failingPage = 1;

    QList<PageImage> delivered;
    auto consume = [&]() -> QCoro::Task<> {
        auto pages = rasterizer.rasterize(pdf, 200, PixelFormat::rgba);
        for (auto it = co_await pages.begin(); it != pages.end(); co_await ++it)
            delivered.append(*it);
    };

    EXPECT_THROW(runTask(consume()), PrintingServiceError);
    EXPECT_EQ(delivered.size(), 1);
    EXPECT_EQ(service.pageRequests, (QList<int>{0, 1}));
}

TEST_F(RasterizerTest, UnreadableDocumentEndsWithTheServiceErrorBeforeAnyPage) {
    service.openError = QStringLiteral("The PDF document could not be read.");

    try {
        runTask(collect(rasterizer, pdf, 200));
        FAIL() << "expected an error";
    } catch (const PrintingServiceError& error) {
        EXPECT_EQ(error.message(), *service.openError);
    }
    EXPECT_TRUE(service.pageRequests.isEmpty());
}

} // namespace
