#pragma once

#include "common/clock.h"
#include "common/error.h"
#include "inbox/received_fax.h"

#include <QHash>
#include <QList>
#include <QString>

#include <boost/json/fwd.hpp>

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel {

// First 16 lower-case hex digits of the SHA-256 of the text's UTF-8: owner keys and the
// ledger identity, so the ledger never stores a raw user id.
QString identityDigest(const QString& text);

enum class LedgerState { seen, pending, claimed, printed, printedUncertain, retry, gaveUp, gone };
enum class GaveUpReason { print, download };
enum class SeedReason { firstRun, newInbox };

// Value names as the ledger file writes them ("printedUncertain", "download", ...): the one
// table that the reader and both writers use.
std::string_view ledgerStateName(LedgerState state);
std::string_view gaveUpReasonName(GaveUpReason reason);
QString seedReasonName(SeedReason reason);

// A ledger file that cannot be read. message() is one of the reader's fixed texts.
class LedgerFormatError : public MalformedDataError {
public:
    using MalformedDataError::MalformedDataError;
};

// A map that iterates in insertion order, with lookup by key in O(1). Entries are removed
// only by removeIf, which keeps the order of the rest.
template <typename V> class InsertionOrderedMap {
public:
    struct Item {
        QString key;
        V value;
        bool operator==(const Item&) const = default;
    };

    V* find(const QString& key) {
        const auto it = _index.constFind(key);
        return it == _index.cend() ? nullptr : &_items[size_t(*it)].value;
    }
    const V* find(const QString& key) const {
        const auto it = _index.constFind(key);
        return it == _index.cend() ? nullptr : &_items[size_t(*it)].value;
    }
    bool contains(const QString& key) const { return _index.contains(key); }

    // Replaces the value in place when the key exists, else appends it.
    V& insert(const QString& key, V value) {
        if (V* existing = find(key)) return *existing = std::move(value);
        _index.insert(key, qsizetype(_items.size()));
        return _items.emplace_back(Item{key, std::move(value)}).value;
    }

    // Removes every item for which pred(item) is true; returns how many.
    template <typename Pred> qsizetype removeIf(Pred pred) {
        const auto before = _items.size();
        std::erase_if(_items, pred);
        if (_items.size() != before) {
            _index.clear();
            for (size_t i = 0; i < _items.size(); ++i)
                _index.insert(_items[i].key, qsizetype(i));
        }
        return qsizetype(before - _items.size());
    }

    void reserve(qsizetype n) {
        _items.reserve(size_t(n));
        _index.reserve(n);
    }
    void clear() {
        _items.clear();
        _index.clear();
    }
    qsizetype size() const { return qsizetype(_items.size()); }
    bool empty() const { return _items.empty(); }

    // Iteration yields Items in insertion order. Keys must not be changed through it.
    auto begin() { return _items.begin(); }
    auto end() { return _items.end(); }
    auto begin() const { return _items.cbegin(); }
    auto end() const { return _items.cend(); }

    bool operator==(const InsertionOrderedMap& other) const { return _items == other._items; }

private:
    std::vector<Item> _items;
    QHash<QString, qsizetype> _index;
};

// One fax in the ledger. The transitions of PrintLedger change it in place.
struct LedgerEntry {
    LedgerState state = LedgerState::seen;
    std::optional<Instant> receivedAt;
    std::optional<Instant> printedAt;
    int printAttempts = 0;
    int downloadAttempts = 0;
    std::optional<Instant> firstDownloadFailureAt;
    std::optional<Instant> nextAttemptAt;
    std::optional<GaveUpReason> gaveUpReason;
    std::optional<QString> fromNumber;
    std::optional<int> pages;
    // The scheduler's job for the claim ("j"), and the first failed print job ("pf"); readers
    // that do not know these keys skip them.
    std::optional<int> jobId;
    std::optional<Instant> firstPrintFailureAt;

    boost::json::object toJson() const;
    // Throws LedgerFormatError.
    static LedgerEntry fromJson(const boost::json::object& json);

    bool operator==(const LedgerEntry&) const = default;
};

// A printed entry with the id of its fax, as the printed history lists it.
struct PrintedFax : LedgerEntry {
    QString faxId;
};

// The faxes of one inbox owner, keyed by fax id.
struct OwnerSection {
    Instant seededAt;
    std::optional<Instant> highWater;
    InsertionOrderedMap<LedgerEntry> entries;

    boost::json::object toJson() const;
    // Throws LedgerFormatError.
    static OwnerSection fromJson(const boost::json::value& json);

    bool operator==(const OwnerSection&) const = default;
};

// What select() did with one listing.
struct Selection {
    QList<FaxRef> newlyPending;
    std::optional<SeedReason> seedReason;
    int seededCount = 0;

    bool operator==(const Selection&) const = default;
};

// The persistent record that makes printing exactly once. Lives on the event loop; every
// operation is synchronous, never throws (except fromJson) and never saves: callers save.
class PrintLedger {
public:
    static constexpr std::chrono::seconds seedingMargin{600};
    static constexpr std::chrono::hours printGiveUpWindow{24};
    static constexpr std::chrono::hours downloadGiveUpWindow{24};
    static constexpr std::chrono::seconds longestDownloadBackoff{1800};
    static constexpr std::chrono::seconds retention{7'776'000};
    static constexpr qsizetype printedHistoryLength = 20;

    explicit PrintLedger(std::optional<QString> identity = std::nullopt,
                         std::optional<Instant> lastSuccessfulPollAt = std::nullopt,
                         InsertionOrderedMap<OwnerSection> owners = {});

    std::optional<QString> identity;
    std::optional<Instant> lastSuccessfulPollAt;
    InsertionOrderedMap<OwnerSection> owners;

    // Binds the ledger to an account; a different account empties it. True when the ledger
    // held something before and must be saved now.
    bool adopt(const QString& identity);

    // The file format: "v":4 first, keys in fixed order, optional keys left out.
    boost::json::object toJson() const;
    // Throws LedgerFormatError with one of the reader's fixed messages.
    static PrintLedger fromJson(const boost::json::value& json);

    // Records a listing (in the inbox's order) and seeds owners seen for the first time. A fax
    // id the ledger holds under any owner is never recorded again, so a printed fax listed
    // later with another owner, or none, does not print twice.
    //
    // `listedAt` is the time of the listing on the service's clock (the answer's Date header),
    // or local now when the answer had none. It becomes lastSuccessfulPollAt and a new owner's
    // seededAt, which are compared only with received times, and those come from the service's
    // clock: had they been stamped with a local clock running ahead, faxes received after the
    // listing would fall before the seeding cutoff and never print. Every other operation
    // takes local time.
    Selection select(const QList<ReceivedFax>& listing, Instant listedAt);
    // Pending entries and retries whose time has come, oldest received first; entries without
    // a received time come last, in ledger order. A retry set further ahead than the longest
    // back-off from now was set while the clock ran ahead: it is due, not stranded. A fax id
    // under several owners is due once, and never while another section holds it printed,
    // printedUncertain, claimed or gaveUp.
    QList<FaxRef> due(Instant now) const;
    bool knows(const QString& faxId) const;

    std::optional<LedgerState> claim(const FaxRef& ref);
    void release(const FaxRef& ref);
    void markPrinted(const FaxRef& ref, Instant time, std::optional<QString> fromNumber,
                     std::optional<int> pages);
    // The scheduler's id of the job the claim sent, with what the fax's events name; the
    // entry stays claimed until the job ends.
    void recordJob(const FaxRef& ref, int jobId, std::optional<QString> fromNumber,
                   std::optional<int> pages);
    // A failed print job: retried after a back-off, given up (true) once the first failure
    // lies 24 hours back. A first failure recorded later than now counts from now.
    bool markPrintFailed(const FaxRef& ref, Instant now);
    // Not retried: a person canceled the job, or it stopped part-way with pages printed.
    void markPrintStopped(const FaxRef& ref);
    // The outcome cannot be known (the scheduler forgot the job): printedUncertain.
    void markUncertain(const FaxRef& ref, Instant now);
    // A first failure recorded later than now (the clock ran ahead) counts from now.
    bool markDownloadFailed(const FaxRef& ref, Instant now);
    static std::chrono::seconds downloadBackoff(int failedDownloads);
    void markGone(const FaxRef& ref);
    void markAbandoned(const FaxRef& ref);

    // Forgets settled entries received more than 90 days before now; returns how many.
    int prune(Instant now);
    // Claims left by an interrupted run before their job was recorded become printedUncertain;
    // returns their fax ids. Claims with a job stay claimed: see jobsUnderWay.
    QList<QString> recoverInterruptedClaims(Instant now);
    // Claims whose job was sent and has not been settled yet, in ledger order.
    QList<FaxRef> jobsUnderWay() const;
    // Faxes not printed yet that will be: pending, retrying, or claimed.
    int waitingCount() const;
    // Up to 20 printed entries, latest printedAt first.
    QList<PrintedFax> printedHistory() const;

    // The entry a ref names, or nullptr.
    const LedgerEntry* at(const FaxRef& ref) const;

    bool operator==(const PrintLedger&) const = default;

private:
    // Whether any section holds `faxId`; `own` is looked at first, where a known fax usually is.
    bool _knows(const OwnerSection& own, const QString& faxId) const;
    // Nothing will ever happen again to an entry in a settled state.
    static bool _settled(LedgerState state);
    LedgerEntry* _at(const FaxRef& ref);
};

} // namespace quorvel
