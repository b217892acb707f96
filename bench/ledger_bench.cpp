// Print ledger at the size of a busy account: 90 days, 10 inboxes. Save and load of the file,
// and select/due of one poll's 500-fax listing at 10,000 and 100,000 entries.
//
// QUORVEL_BENCH_LEDGER=<path> makes the 100,000-entry file be written there and kept, so that
// ledger_vs_python.sh can time python3 on the same bytes.
#include "ledger/ledger_store.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

constexpr int owners = 10;
constexpr auto span = 90 * 24h;
const Instant now = Instant{} + 20'500 * 24h + 37'123us;

QString userId(int owner) {
    return QStringLiteral("user-%1@example.com").arg(owner);
}
QString faxId(int n) {
    return QStringLiteral("fax_%1").arg(n, 9, 10, QLatin1Char('0'));
}
// Inboxes of uneven size, from about 1% of the faxes to about 19%.
int ownerOf(int n) {
    return std::min(owners - 1, int(std::sqrt((unsigned(n) * 2654435761u >> 8) % 100)));
}

// Entries spread evenly over the last 90 days, oldest first, owners of uneven size.
// Mostly printed with sender and pages; some seen by seeding; a few in every other state.
PrintLedger makeLedger(int entries) {
    std::mt19937 random(42);
    PrintLedger ledger(identityDigest(QStringLiteral("account@example.com")), now - 1min);
    std::vector<QString> keys;
    for (int o = 0; o < owners; ++o) {
        keys.push_back(identityDigest(userId(o)));
        OwnerSection section{now - span - 24h, std::nullopt, {}};
        if (o % 3 == 0) section.highWater = now - span - 2h;
        section.entries.reserve(entries / owners * 2);
        ledger.owners.insert(keys.back(), std::move(section));
    }
    const Micros step = std::chrono::duration_cast<Micros>(span) / entries;
    for (int n = 0; n < entries; ++n) {
        const int owner = ownerOf(n);
        LedgerEntry e;
        e.receivedAt = now - span + step * n + Micros(random() % 1000) * 1000;
        const unsigned kind = random() % 1000;
        // Only the last day can still hold unsettled faxes: retries give up after 24 hours.
        const bool lastDay = *e.receivedAt > now - 24h;
        if (lastDay && kind < 20) {
            e.state = LedgerState::retry;
            e.downloadAttempts = int(1 + random() % 5);
            e.firstDownloadFailureAt = *e.receivedAt + 1min;
            e.nextAttemptAt = now + std::chrono::seconds(random() % 600) - 300s;
        } else if (lastDay && kind < 25) {
            e.state = LedgerState::pending;
        } else if (kind < 840) {
            e.state = LedgerState::printed;
            e.printedAt = *e.receivedAt + std::chrono::seconds(20 + random() % 200) +
                          Micros(random() % 1'000'000);
            e.fromNumber = QStringLiteral("+1%1").arg(2000000000 + random() % 7999999999ULL);
            e.pages = int(1 + random() % 12);
            if (kind % 7 == 0) e.printAttempts = 1;
        } else if (kind < 950) {
            e.state = LedgerState::seen;
        } else if (kind < 970) {
            e.state = LedgerState::gone;
        } else if (kind < 990) {
            e.state = LedgerState::gaveUp;
            e.gaveUpReason = kind % 2 ? GaveUpReason::print : GaveUpReason::download;
            e.printAttempts = e.gaveUpReason == GaveUpReason::print ? 3 : 0;
            e.downloadAttempts = e.gaveUpReason == GaveUpReason::download ? 12 : 0;
            if (e.downloadAttempts) e.firstDownloadFailureAt = *e.receivedAt + 1min;
        } else {
            e.state = LedgerState::printedUncertain;
            e.printedAt = *e.receivedAt + 2min;
        }
        ledger.owners.find(keys[size_t(owner)])->entries.insert(faxId(n), std::move(e));
    }
    return ledger;
}

// The inbox's listing at the next poll: its 500 newest faxes, newest first; 5 are new.
QList<ReceivedFax> makeListing(int entries) {
    QList<ReceivedFax> listing;
    std::mt19937 random(7);
    for (int n = entries + 4; n >= entries - 495; --n) {
        ReceivedFax fax;
        fax.id = faxId(n);
        fax.status = QStringLiteral("received");
        fax.receivedAt = now - Micros(entries + 5 - n) * 1000;
        fax.pageCount = int(1 + random() % 12);
        fax.stored = true;
        fax.userId = userId(ownerOf(n));
        fax.fromNumber = QStringLiteral("+15550100");
        listing.push_back(std::move(fax));
    }
    return listing;
}

const PrintLedger& ledgerOf(int entries) {
    static std::map<int, PrintLedger> cache;
    auto it = cache.find(entries);
    if (it == cache.end()) it = cache.emplace(entries, makeLedger(entries)).first;
    return it->second;
}

QString benchDir() {
    static QTemporaryDir dir;
    return dir.path();
}

QString ledgerPath() {
    const char* kept = std::getenv("QUORVEL_BENCH_LEDGER");
    return kept && *kept ? QString::fromLocal8Bit(kept)
                         : benchDir() + QStringLiteral("/print-cache-prod.json");
}

void BM_Save(benchmark::State& state) {
    const PrintLedger& ledger = ledgerOf(int(state.range(0)));
    LedgerStore store(ledgerPath());
    for (auto _ : state)
        test::runTask(store.save(ledger));
    state.counters["bytes"] = double(QFileInfo(store.file()).size());
}

// Where save and load spend their time.
void BM_ToJson(benchmark::State& state) {
    const PrintLedger& ledger = ledgerOf(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(ledger.toJson());
}

void BM_Encode(benchmark::State& state) {
    const PrintLedger& ledger = ledgerOf(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(LedgerStore::encode(ledger));
}

void BM_Parse(benchmark::State& state) {
    const QByteArray text = LedgerStore::encode(ledgerOf(int(state.range(0))));
    for (auto _ : state) {
        boost::json::monotonic_resource arena;
        benchmark::DoNotOptimize(boost::json::parse(
            boost::json::string_view(text.constData(), size_t(text.size())), &arena));
    }
}

void BM_FromJson(benchmark::State& state) {
    const QByteArray text = LedgerStore::encode(ledgerOf(int(state.range(0))));
    boost::json::monotonic_resource arena;
    const boost::json::value json =
        boost::json::parse(boost::json::string_view(text.constData(), size_t(text.size())), &arena);
    for (auto _ : state)
        benchmark::DoNotOptimize(PrintLedger::fromJson(json));
}

void BM_Decode(benchmark::State& state) {
    const QByteArray text = LedgerStore::encode(ledgerOf(int(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(LedgerStore::decode(text));
}

void BM_Load(benchmark::State& state) {
    LedgerStore store(ledgerPath());
    test::runTask(store.save(ledgerOf(int(state.range(0)))));
    for (auto _ : state) {
        LedgerLoad load = test::runTask(store.load(now));
        if (load.rebuilt) state.SkipWithError("the saved ledger did not load");
        benchmark::DoNotOptimize(load);
    }
}

// A poll runs every 30 to 120 seconds, by which time the ledger has left the CPU caches; a
// loop of back-to-back calls keeps 10,000 entries in cache but not 100,000, which hides how
// the cost grows. The cold variants evict the caches before every call.
void evictCaches() {
    static std::vector<char> junk(64 << 20);
    for (size_t i = 0; i < junk.size(); i += 64)
        junk[i] = char(junk[i] + 1);
    benchmark::ClobberMemory();
}

void runSelect(benchmark::State& state, bool cold) {
    const int entries = int(state.range(0));
    QList<ReceivedFax> listing = makeListing(entries);
    PrintLedger ledger = ledgerOf(entries);
    ledger.select(listing, now); // the copy's first change detaches it: not part of select
    int next = entries + 5;
    for (auto _ : state) {
        state.PauseTiming();
        // Each poll's listing brings 5 faxes the ledger has not seen yet.
        for (int i = 0; i < 5; ++i) {
            listing[i].id = faxId(next);
            listing[i].userId = userId(ownerOf(next++));
        }
        if (cold) evictCaches();
        state.ResumeTiming();
        benchmark::DoNotOptimize(ledger.select(listing, now));
    }
}

void runDue(benchmark::State& state, bool cold) {
    const int entries = int(state.range(0));
    PrintLedger ledger = ledgerOf(entries);
    ledger.select(makeListing(entries), now);
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            evictCaches();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(ledger.due(now));
    }
}

void BM_Select(benchmark::State& state) {
    runSelect(state, false);
}
void BM_Due(benchmark::State& state) {
    runDue(state, false);
}
void BM_SelectCold(benchmark::State& state) {
    runSelect(state, true);
}
void BM_DueCold(benchmark::State& state) {
    runDue(state, true);
}

// Save and load also count the worker thread's time: process CPU time, beside real time.
BENCHMARK(BM_Save)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(BM_Load)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(BM_ToJson)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FromJson)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Select)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Due)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelectCold)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_DueCold)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond)->Iterations(300);

} // namespace
} // namespace quorvel

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
