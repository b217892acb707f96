// Stamping speed against pdftoppm, and the peak memory of stamping a long fax.
//
//   stamp_bench --fax=<10-page Letter fax.pdf> [benchmark options]
//       times our whole stamp (render, grey JPEG, PDF) and `pdftoppm -r 200 -gray -jpeg
//       -jpegopt quality=85` (render and JPEG, no PDF) on the same file in one run, and prints
//       the ratio of their median times.
//   stamp_bench --peak-memory=<100-page fax.pdf>
//       stamps once and prints the process's maximum resident set size.
// bench/stamp_vs_pdftoppm.sh makes the fixtures and runs both.

#include "printing/page_stamp.h"
#include "printing/printing_rasterizer.h"
#include "printing_service/cups_printing_service.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace quorvel;

namespace {

QString faxPath;

QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        std::exit(2);
    }
    return file.readAll();
}

QByteArray stampOnce(PageStamper& stamper, const QByteArray& pdf) {
    return quorvel::test::runTask(stamper.stamp(pdf, std::nullopt, QStringLiteral("(212) 555-0100"),
                                                Instant(std::chrono::seconds(1741205220))),
                                  std::chrono::minutes(10));
}

void BM_Stamp(benchmark::State& state) {
    CupsPrintingService service;
    PrintingRasterizer rasterizer(service);
    PageStamper stamper(rasterizer);
    const QByteArray pdf = readFile(faxPath);
    qint64 bytes = 0;
    for (auto _ : state)
        bytes = stampOnce(stamper, pdf).size();
    state.counters["pdf_bytes"] = double(bytes);
}

// The rasterizer's share of a stamp: the same pages, rendered and dropped.
QCoro::Task<int> rasterizeAll(PageRasterizer& rasterizer, QByteArray pdf) {
    int pages = 0;
    auto sequence = rasterizer.rasterize(std::move(pdf), 200, PixelFormat::grey);
    for (auto it = co_await sequence.begin(); it != sequence.end(); co_await ++it)
        ++pages;
    co_return pages;
}

void BM_RasterizeOnly(benchmark::State& state) {
    CupsPrintingService service;
    PrintingRasterizer rasterizer(service);
    const QByteArray pdf = readFile(faxPath);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            quorvel::test::runTask(rasterizeAll(rasterizer, pdf), std::chrono::minutes(10)));
}

void BM_Pdftoppm(benchmark::State& state) {
    QTemporaryDir out;
    for (auto _ : state) {
        QProcess process;
        process.start(QStringLiteral("pdftoppm"),
                      {QStringLiteral("-r"), QStringLiteral("200"), QStringLiteral("-gray"),
                       QStringLiteral("-jpeg"), QStringLiteral("-jpegopt"),
                       QStringLiteral("quality=85"), faxPath, out.filePath(QStringLiteral("p"))});
        if (!process.waitForFinished(600000) || process.exitCode() != 0)
            state.SkipWithError("pdftoppm failed");
    }
}

BENCHMARK(BM_Stamp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(5);
BENCHMARK(BM_RasterizeOnly)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2)
    ->Repetitions(5);
BENCHMARK(BM_Pdftoppm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(5);

// Console output as usual, and the median real time of each benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medians;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

int peakMemory(const QString& path) {
    CupsPrintingService service;
    PrintingRasterizer rasterizer(service);
    PageStamper stamper(rasterizer);
    const QByteArray stamped = stampOnce(stamper, readFile(path));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("stamped %s: %lld bytes of PDF\n", qPrintable(path), qint64(stamped.size()));
    std::printf("peak resident memory: %.1f MB (limit 150 MB)\n", usage.ru_maxrss / 1024.0);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--fax=", 6) == 0)
            faxPath = QString::fromLocal8Bit(argv[i] + 6);
        else if (std::strncmp(argv[i], "--peak-memory=", 14) == 0)
            return peakMemory(QString::fromLocal8Bit(argv[i] + 14));
        else
            rest.push_back(argv[i]);
    }
    if (faxPath.isEmpty()) {
        std::fprintf(stderr, "usage: %s --fax=<pdf> | --peak-memory=<pdf>\n", argv[0]);
        return 2;
    }
    int restCount = int(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto stamp = reporter.medians.find("BM_Stamp");
    const auto pdftoppm = reporter.medians.find("BM_Pdftoppm");
    if (stamp != reporter.medians.end() && pdftoppm != reporter.medians.end())
        std::printf(
            "stamp / pdftoppm (median wall time): %.0f ms / %.0f ms = %.2f (target <= 1.00)\n",
            stamp->second, pdftoppm->second, stamp->second / pdftoppm->second);
    const auto raster = reporter.medians.find("BM_RasterizeOnly");
    if (stamp != reporter.medians.end() && raster != reporter.medians.end())
        std::printf("of the stamp, rendering takes %.0f ms and encoding and writing %.0f ms\n",
                    raster->second, stamp->second - raster->second);
    return 0;
}
