#include "printing/fax_printer.h"
#include "printing/pdf_queue.h"
#include "printing/printing_rasterizer.h"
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

const QString jobName = QStringLiteral("Quorvel received fax");

struct Command {
    int exitCode = -1;
    QString output;
};

Command run(const QString& program, const QStringList& arguments, const QByteArray& input = {}) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(10000)) return {};
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(30000)) return {};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAll())};
}

QString cupsDir() {
    return qEnvironmentVariable("QUORVEL_TEST_CUPS_DIR");
}

// Names are unique per process: the cases of this suite run in parallel on one cupsd.
QString queueName(const char* label) {
    return QStringLiteral("Quorvel_%1_%2")
        .arg(QCoreApplication::applicationPid())
        .arg(QString::fromUtf8(label));
}

// A queue on the private cupsd that writes what it prints to out/<name>.pdf; removed again
// when the test ends.
class Queue {
public:
    explicit Queue(const char* label, const QString& displayName = {})
        : _name(queueName(label)) {
        QStringList args = {u"-p"_qs,
                            _name,
                            u"-E"_qs,
                            u"-v"_qs,
                            u"file://"_qs + outputPath(),
                            u"-P"_qs,
                            test::pdfPrinterPpd()};
        if (!displayName.isEmpty()) args << u"-D"_qs << displayName;
        const Command added = run(u"lpadmin"_qs, args);
        _ok = added.exitCode == 0;
        EXPECT_TRUE(_ok) << "lpadmin failed: " << added.output.toStdString();
    }
    ~Queue() { run(u"lpadmin"_qs, {u"-x"_qs, _name}); }
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    bool ok() const { return _ok; }
    const QString& name() const { return _name; }
    QString outputPath() const { return cupsDir() + u"/out/"_qs + _name + u".pdf"_qs; }

    void reject() { EXPECT_EQ(run(u"cupsreject"_qs, {_name}).exitCode, 0); }
    void stop() { EXPECT_EQ(run(u"cupsdisable"_qs, {_name}).exitCode, 0); }
    void makeDefault() { EXPECT_EQ(run(u"lpadmin"_qs, {u"-d"_qs, _name}).exitCode, 0); }

    struct Job {
        QString title;
        ipp_jstate_t state;
    };
    QList<Job> jobs() const {
        cups_job_t* list = nullptr;
        const QByteArray name = _name.toUtf8();
        const int count =
            cupsGetJobs2(CUPS_HTTP_DEFAULT, &list, name.constData(), 0, CUPS_WHICHJOBS_ALL);
        QList<Job> result;
        for (int i = 0; i < count; ++i)
            result.append({QString::fromUtf8(list[i].title), list[i].state});
        cupsFreeJobs(count, list);
        return result;
    }

    // Waits until every job of the queue is done and its output written.
    bool waitUntilPrinted() const {
        return QTest::qWaitFor(
            [&] {
                const QList<Job> all = jobs();
                return !all.isEmpty() && std::all_of(all.cbegin(), all.cend(), [](const Job& job) {
                    return job.state >= IPP_JSTATE_CANCELED;
                }) && QFile(outputPath()).size() > 0;
            },
            30000);
    }

private:
    QString _name;
    bool _ok = false;
};

class CupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (cupsDir().isEmpty() || qEnvironmentVariableIsEmpty("CUPS_SERVER"))
            GTEST_FAIL() << "QUORVEL_TEST_CUPS_DIR and CUPS_SERVER are not set: run this test "
                            "through scripts/test.sh or after services_start from "
                            "tests/env/services.sh";
    }

    const ServicePrinter* find(const QList<ServicePrinter>& printers, const QString& id) {
        for (const ServicePrinter& printer : printers)
            if (printer.id == id) return &printer;
        return nullptr;
    }

    CupsPrintingService service;
    PrintingPackagePrinter printer{service};
};

TEST_F(CupsTest, ListsQueuesWithDisplayNamesAndTheDefault) {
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
    EXPECT_FALSE(a->isDefault);
    EXPECT_TRUE(b->isDefault);
    EXPECT_FALSE(c->isDefault);

    // Other tests add and remove queues meanwhile, so compare ours only.
    const QList<PrinterInfo> infos = runTask(printer.listPrinters());
    for (const ServicePrinter* expected : {a, b, c}) {
        const auto info = std::find_if(infos.begin(), infos.end(),
                                       [&](const PrinterInfo& p) { return p.id == expected->id; });
        ASSERT_NE(info, infos.end());
        EXPECT_EQ(*info, (PrinterInfo{expected->id, expected->name, expected->isDefault}));
    }
}

TEST_F(CupsTest, PrintsThePdfUnderTheJobName) {
    Queue queue("print", u"Fax out"_qs);
    ASSERT_TRUE(queue.ok());
    const QByteArray pdf = makePdf(
        {PdfPage{.text = u"Quorvel first page"_qs}, PdfPage{.text = u"Quorvel second page"_qs}});

    ASSERT_TRUE(runTask(printer.isAvailable(queue.name())));
    EXPECT_EQ(runTask(printer.printPdf(queue.name(), pdf, jobName)), PrintOutcome::printed);

    ASSERT_TRUE(queue.waitUntilPrinted());
    const QList<Queue::Job> jobs = queue.jobs();
    ASSERT_EQ(jobs.size(), 1);
    EXPECT_EQ(jobs[0].title, jobName);
    EXPECT_EQ(jobs[0].state, IPP_JSTATE_COMPLETED);
    const Command text = run(u"pdftotext"_qs, {u"-layout"_qs, queue.outputPath(), u"-"_qs});
    ASSERT_EQ(text.exitCode, 0) << text.output.toStdString();
    EXPECT_TRUE(text.output.contains(u"Quorvel first page"_qs)) << text.output.toStdString();
    EXPECT_TRUE(text.output.contains(u"Quorvel second page"_qs)) << text.output.toStdString();
    const Command info = run(u"pdfinfo"_qs, {queue.outputPath()});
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
    file.write("Dest " + queue.name().toUtf8() + "/twoup number-up=2\n");
    file.close();
    const auto removeOptions = qScopeGuard([&] { QFile::remove(options); });
    const QString id = queue.name() + u"/twoup"_qs;

    const QList<ServicePrinter> printers = runTask(service.printers());
    const ServicePrinter* instance = find(printers, id);
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance->name, u"Two up"_qs);
    EXPECT_TRUE(find(printers, queue.name()));

    const QByteArray pdf = makePdf({PdfPage{}, PdfPage{}, PdfPage{}, PdfPage{}});
    EXPECT_EQ(runTask(printer.printPdf(id, pdf, jobName)), PrintOutcome::printed);
    ASSERT_TRUE(queue.waitUntilPrinted());
    const Command info = run(u"pdfinfo"_qs, {queue.outputPath()});
    EXPECT_TRUE(info.output.contains(QRegularExpression(u"Pages:\\s+2\\n"_qs)))
        << "the instance prints two pages per sheet: " << info.output.toStdString();
}

TEST_F(CupsTest, RejectingQueueFails) {
    Queue queue("rejecting");
    ASSERT_TRUE(queue.ok());
    queue.reject();

    EXPECT_EQ(runTask(printer.printPdf(queue.name(), makePdf({PdfPage{}}), jobName)),
              PrintOutcome::failed);
    EXPECT_TRUE(queue.jobs().isEmpty());
}

TEST_F(CupsTest, StoppedQueueAcceptsAndHoldsTheJob) {
    Queue queue("stopped");
    ASSERT_TRUE(queue.ok());
    queue.stop();

    EXPECT_TRUE(runTask(printer.isAvailable(queue.name()))) << "an unavailable printer is present";
    EXPECT_EQ(runTask(printer.printPdf(queue.name(), makePdf({PdfPage{}}), jobName)),
              PrintOutcome::printed);
    const QList<Queue::Job> jobs = queue.jobs();
    ASSERT_EQ(jobs.size(), 1);
    EXPECT_LT(jobs[0].state, IPP_JSTATE_STOPPED) << "held until the queue resumes";
}

TEST_F(CupsTest, UnknownOrCaseDifferingIdentifierSendsNothing) {
    Queue queue("Exact");
    ASSERT_TRUE(queue.ok());
    const QByteArray pdf = makePdf({PdfPage{}});

    for (const QString& id :
         {queue.name().toLower(), queue.name().toUpper(), queue.name() + u"_gone"_qs, QString()}) {
        SCOPED_TRACE(id.toStdString());
        EXPECT_FALSE(runTask(printer.isAvailable(id)));
        EXPECT_EQ(runTask(printer.printPdf(id, pdf, jobName)), PrintOutcome::printerMissing);
        // CUPS itself matches queue names ignoring case; the service must not.
        EXPECT_FALSE(runTask(service.printPdf(id, pdf, jobName)));
    }
    EXPECT_TRUE(queue.jobs().isEmpty());
}

// ---- rasterizing ----

QCoro::Task<QList<PageImage>> renderAll(PageRasterizer& rasterizer, QByteArray pdf, double dpi,
                                        QStringList* error = nullptr,
                                        PixelFormat format = PixelFormat::rgba) {
    QList<PageImage> pages;
    try {
        auto sequence = rasterizer.rasterize(std::move(pdf), dpi, format);
        for (auto it = co_await sequence.begin(); it != sequence.end(); co_await ++it)
            pages.append(std::move(*it));
    } catch (const PrintingServiceError& e) {
        if (!error) throw;
        error->append(e.message());
    }
    co_return pages;
}

struct Rgba {
    int r, g, b, a;
    friend bool operator==(const Rgba&, const Rgba&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Rgba& c) {
        return out << '(' << c.r << ',' << c.g << ',' << c.b << ',' << c.a << ')';
    }
};

Rgba pixel(const PageImage& image, int x, int y) {
    const auto* p = reinterpret_cast<const uchar*>(image.pixels.constData()) +
                    (qsizetype(y) * image.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

class RasterTest : public ::testing::Test {
protected:
    CupsPrintingService service;
    PrintingRasterizer rasterizer{service};
};

TEST_F(RasterTest, PagesComeInOrderAtTheirSizeAsRgba) {
    // Letter with red top-left and blue bottom-right quarters; Legal; Letter landscape.
    const PdfPage letter{.rects = {{0, 396, 306, 396, 1, 0, 0}, {306, 0, 306, 396, 0, 0, 1}}};
    const QByteArray pdf =
        makePdf({letter, PdfPage{.height = 1008, .rects = {{0, 0, 612, 1008, 0, 1, 0}}},
                 PdfPage{.width = 792, .height = 612}});

    const QList<PageImage> pages = runTask(renderAll(rasterizer, pdf, 200));

    ASSERT_EQ(pages.size(), 3);
    const int sizes[3][2] = {{1700, 2200}, {1700, 2800}, {2200, 1700}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pages[i].width, sizes[i][0]);
        EXPECT_EQ(pages[i].height, sizes[i][1]);
        EXPECT_EQ(pages[i].pixels.size(), qsizetype(pages[i].width) * pages[i].height * 4);
    }
    EXPECT_EQ(pixel(pages[0], 100, 100), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(pixel(pages[0], 1600, 2100), (Rgba{0, 0, 255, 255}));
    EXPECT_EQ(pixel(pages[0], 1600, 100), (Rgba{255, 255, 255, 255}));
    EXPECT_EQ(pixel(pages[0], 100, 2100), (Rgba{255, 255, 255, 255}));
    EXPECT_EQ(pixel(pages[1], 850, 1400), (Rgba{0, 255, 0, 255}));
    EXPECT_EQ(pixel(pages[2], 2199, 1699), (Rgba{255, 255, 255, 255}));
}

TEST_F(RasterTest, GreyPagesAreLuminanceOverWhitePaper) {
    // Red, green and blue bands on a white Letter page; transparent areas are paper.
    const PdfPage page{.rects = {{0, 0, 204, 792, 1, 0, 0},
                                 {204, 0, 204, 792, 0, 1, 0},
                                 {408, 0, 102, 792, 0, 0, 1}}};
    const QList<PageImage> pages =
        runTask(renderAll(rasterizer, makePdf({page}), 200, nullptr, PixelFormat::grey));
    ASSERT_EQ(pages.size(), 1);
    const PageImage& grey = pages[0];
    EXPECT_EQ(grey.format, PixelFormat::grey);
    ASSERT_EQ(grey.pixels.size(), qsizetype(grey.width) * grey.height);
    const auto at = [&](int x, int y) { return int(uchar(grey.pixels[y * grey.width + x])); };
    // The renderer rounds its own luminance; allow one step either way.
    EXPECT_NEAR(at(100, 1000), 76, 1);  // 0.299 × 255
    EXPECT_NEAR(at(700, 1000), 150, 1); // 0.587 × 255
    EXPECT_NEAR(at(1300, 1000), 29, 1); // 0.114 × 255
    EXPECT_EQ(at(1600, 1000), 255);
}

TEST_F(RasterTest, ResolutionScalesFromPoints) {
    const QByteArray pdf = makePdf({PdfPage{}});
    for (const auto& [dpi, width, height] : {std::tuple{72.0, 612, 792}, {100.0, 850, 1100}}) {
        const QList<PageImage> pages = runTask(renderAll(rasterizer, pdf, dpi));
        ASSERT_EQ(pages.size(), 1);
        EXPECT_EQ(pages[0].width, width);
        EXPECT_EQ(pages[0].height, height);
    }
}

TEST_F(RasterTest, DocumentWithoutPagesGivesNoImages) {
    EXPECT_TRUE(runTask(renderAll(rasterizer, makePdf({}), 200)).isEmpty());
}

TEST_F(RasterTest, BadInputEndsWithAnErrorNotACrash) {
    const QByteArray good = makePdf({PdfPage{}, PdfPage{}});
    const struct {
        const char* label;
        QByteArray pdf;
    } cases[] = {
        {"empty", {}},
        {"text", "This is not a PDF at all.\n"},
        {"header only", "%PDF-1.4\n"},
        {"random bytes", QByteArray(4096, '\xa7')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QStringList errors;
        const QList<PageImage> pages = runTask(renderAll(rasterizer, c.pdf, 200, &errors));
        EXPECT_TRUE(pages.isEmpty());
        EXPECT_EQ(errors, QStringList{u"The PDF document could not be read."_qs});
    }
    // A cut-off file may be partly recoverable; it must give whole pages or an error.
    QStringList errors;
    const QList<PageImage> pages =
        runTask(renderAll(rasterizer, good.left(good.size() / 2), 200, &errors));
    for (const PageImage& page : pages)
        EXPECT_EQ(page.pixels.size(), qsizetype(page.width) * page.height * 4);
}

TEST_F(RasterTest, PageOverThePixelBudgetIsRefusedBeforeRendering) {
    // 5000 pt squared at 200 dpi is 193 million pixels.
    const QByteArray pdf = makePdf({PdfPage{}, PdfPage{.width = 5000, .height = 5000}, PdfPage{}});

    QStringList errors;
    const QList<PageImage> pages = runTask(renderAll(rasterizer, pdf, 200, &errors));

    EXPECT_EQ(pages.size(), 1) << "the pages before it are delivered";
    EXPECT_EQ(errors, QStringList{u"Page 2 of the PDF document is too large to rasterize."_qs});
}

// The document rewritten by Ghostscript with the given encryption settings.
QByteArray encrypted(const QByteArray& pdf, const QStringList& settings) {
    QTemporaryDir dir;
    QFile in(dir.filePath(u"in.pdf"_qs));
    if (!in.open(QIODevice::WriteOnly) || in.write(pdf) != pdf.size()) return {};
    in.close();
    const Command gs =
        run(u"gs"_qs, QStringList{u"-q"_qs, u"-dNOPAUSE"_qs, u"-dBATCH"_qs, u"-sDEVICE=pdfwrite"_qs}
                          << settings << (u"-sOutputFile="_qs + dir.filePath(u"out.pdf"_qs))
                          << in.fileName());
    EXPECT_EQ(gs.exitCode, 0) << gs.output.toStdString();
    QFile out(dir.filePath(u"out.pdf"_qs));
    return out.open(QIODevice::ReadOnly) ? out.readAll() : QByteArray();
}

TEST_F(RasterTest, PasswordToOpenIsRefusedButPermissionsAloneAreNot) {
    const QByteArray pdf = makePdf({PdfPage{.rects = {{0, 0, 612, 792, 1, 0, 0}}}});
    const QByteArray locked =
        encrypted(pdf, {u"-sOwnerPassword=owner"_qs, u"-sUserPassword=user"_qs});
    const QByteArray restricted =
        encrypted(pdf, {u"-sOwnerPassword=owner"_qs, u"-dEncryptionR=3"_qs, u"-dKeyLength=128"_qs,
                        u"-dPermissions=-3904"_qs});
    ASSERT_FALSE(locked.isEmpty());
    ASSERT_FALSE(restricted.isEmpty());
    ASSERT_TRUE(restricted.contains("/Encrypt")) << "Ghostscript did not encrypt";

    QStringList errors;
    EXPECT_TRUE(runTask(renderAll(rasterizer, locked, 200, &errors)).isEmpty());
    EXPECT_EQ(errors, QStringList{u"The PDF document is password-protected."_qs});

    const QList<PageImage> pages = runTask(renderAll(rasterizer, restricted, 200));
    ASSERT_EQ(pages.size(), 1);
    EXPECT_EQ(pixel(pages[0], 850, 1100), (Rgba{255, 0, 0, 255}));
}

} // namespace
