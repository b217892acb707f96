/*
 * Keeps the record of which received faxes have been printed, and converts it to and from JSON.
 * select() enters the faxes of a listing under their owner, due() names those ready to print, and
 * claim() marks one as under way; release() or one of the mark methods then ends that claim. Waits
 * and give-up windows are measured from the times callers pass in, so no method reads the clock.
 * After a restart, claims with a recorded job stay under way and the others become uncertain.
 * Changes live in memory until LedgerStore::save writes them.
 */
#include "ledger/print_ledger.h"

#include "common/iso_time.h"
#include "common/json_number.h"

#include <QCryptographicHash>
#include <QSet>

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvel {

namespace json = boost::json;

// Keeps the first 16 hex digits of the SHA-256, which is 64 of its 256 bits. select() uses the
// result as the owner key and the file stores it, so another length or hash would make every known
// inbox look new.
QString identityDigest(const QString& text) {
    const auto digest = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex().left(16));
}

namespace {

// The position of a name is the numeric value of its enumerator: ledgerStateName() indexes by it
// and enumFromName() casts it back. The order must follow LedgerState, and since the names are
// stored in files, renaming one makes existing ledgers unreadable.
constexpr std::string_view stateNames[] = {
    "seen", "pending", "claimed", "printed", "printedUncertain", "retry", "gaveUp", "gone"};
constexpr std::string_view reasonNames[] = {"print", "download"};

// Matches exactly, including case, and returns nothing for an unknown name, so that each caller
// picks its own error message.
template <typename Enum, size_t N>
std::optional<Enum> enumFromName(const std::string_view (&names)[N], std::string_view name) {
    for (size_t i = 0; i < N; ++i) {
        if (names[i] == name) return Enum(i);
    }
    return std::nullopt;
}

// The reader's fixed messages.
constexpr const char* notALedger = "not a print ledger";
constexpr const char* ownersMissing = "owners missing";
constexpr const char* badOwnerSection = "bad owner section";
constexpr const char* badEntry = "bad entry";
constexpr const char* unknownState = "unknown ledger state";
constexpr const char* pollTimeMissing = "lastSuccessfulPollAt missing";

// Ends the decoding of the whole ledger, not just of one entry. When a file is being loaded,
// readLedger() then moves it aside and starts a new ledger, so this is for content that cannot be
// interpreted, while readDate() and readClamped() tolerate smaller damage.
[[noreturn]] void fail(const char* message) {
    throw LedgerFormatError(QString::fromLatin1(message));
}

std::string_view view(const json::string& s) {
    return {s.data(), s.size()};
}

QString toQString(std::string_view s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

void putText(json::object& obj, std::string_view key, const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    obj.emplace(key, json::string_view(utf8.constData(), size_t(utf8.size())));
}

// formatIsoTo() returns the length it wrote, and the view uses that instead of relying on a
// terminator. The value built from the view has its own copy of the text, so the local buffer may
// go.
void putTime(json::object& obj, std::string_view key, Instant time) {
    char buffer[isoTextCapacity];
    obj.emplace(key, json::string_view(buffer, size_t(formatIsoTo(time, buffer))));
}

// A member that is there and not null; writers leave optional keys out, and a null from
// another writer means the same.
const json::value* present(const json::object& obj, std::string_view key) {
    const json::value* v = obj.if_contains(key);
    return v && !v->is_null() ? v : nullptr;
}

// `_date`: a text that parses as an ISO-8601 date-time, else absent. Never throws.
std::optional<Instant> readDate(const json::object& obj, std::string_view key) {
    const json::value* v = obj.if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    return parseIsoDate(view(v->get_string()));
}

// The integer part of a number, clamped into [lo, hi]: one counter out of range must not
// discard the whole ledger, whose pending faxes would then never print. Anything but a
// number (NaN included) is a bad entry.
int readClamped(const json::value& v, int lo, int hi) {
    // Clamping happens in 64 bits, before the cast, so that 5000000000 becomes the upper limit
    // instead of wrapping to an unrelated int.
    if (const auto* i = v.if_int64()) return int(std::clamp<std::int64_t>(*i, lo, hi));
    // Only the upper limit is applied, as an unsigned number cannot be negative. The conversion of
    // `hi` needs it to be zero or more, which holds for the callers here.
    if (const auto* u = v.if_uint64()) return int(std::min<std::uint64_t>(*u, std::uint64_t(hi)));
    const auto* d = v.if_double();
    if (!d || std::isnan(*d)) fail(badEntry);
    // Converting a double outside the range of int is undefined, so the clamp has to come before
    // the cast. 2.9 gives 2, and 1e300 gives `hi`.
    return int(std::clamp(std::trunc(*d), double(lo), double(hi)));
}

// A missing or null counter is 0, which matches toJson() leaving zero counters out. A negative one
// also becomes 0, so release() and the back-off never see a count below zero.
int readCounter(const json::object& obj, std::string_view key) {
    const json::value* v = present(obj, key);
    return v ? readClamped(*v, 0, std::numeric_limits<int>::max()) : 0;
}

// JSON has one number type but the parser has three, so 4 and 4.0 are both accepted whichever way
// they were stored. The text "4" is not.
bool isFormatVersion(const json::value* v) {
    if (!v) return false;
    if (const auto* i = v->if_int64()) return *i == 4;
    if (const auto* u = v->if_uint64()) return *u == 4;
    if (const auto* d = v->if_double()) return *d == 4.0;
    return false;
}

} // namespace

std::string_view ledgerStateName(LedgerState state) {
    return stateNames[size_t(state)];
}

std::string_view gaveUpReasonName(GaveUpReason reason) {
    return reasonNames[size_t(reason)];
}

QString seedReasonName(SeedReason reason) {
    return reason == SeedReason::firstRun ? QStringLiteral("firstRun") : QStringLiteral("newInbox");
}

// ---- file format -------------------------------------------------------------------------

json::object LedgerEntry::toJson() const {
    // Keys go in by insertion order, and LedgerWriter must produce the same text. A new field
    // therefore has to be added here, in LedgerWriter at the same place, and in fromJson().
    json::object obj;
    obj.reserve(4);
    obj.emplace("s", json::string_view(ledgerStateName(state)));
    if (receivedAt) putTime(obj, "r", *receivedAt);
    if (printedAt) putTime(obj, "p", *printedAt);
    if (printAttempts > 0) obj.emplace("a", printAttempts);
    if (downloadAttempts > 0) obj.emplace("d", downloadAttempts);
    if (firstDownloadFailureAt) putTime(obj, "df", *firstDownloadFailureAt);
    if (nextAttemptAt) putTime(obj, "n", *nextAttemptAt);
    if (gaveUpReason) obj.emplace("g", json::string_view(gaveUpReasonName(*gaveUpReason)));
    if (fromNumber) putText(obj, "f", *fromNumber);
    if (pages) obj.emplace("pg", *pages);
    if (jobId) obj.emplace("j", *jobId);
    if (firstPrintFailureAt) putTime(obj, "pf", *firstPrintFailureAt);
    return obj;
}

// Only "s" is required. Keys that are not known are ignored, and a date that cannot be read counts
// as absent, so an entry survives with less information.
LedgerEntry LedgerEntry::fromJson(const json::object& json) {
    LedgerEntry entry;
    const json::value* s = json.if_contains("s");
    const auto state = s && s->is_string()
                           ? enumFromName<LedgerState>(stateNames, view(s->get_string()))
                           : std::nullopt;
    if (!state) fail(unknownState);
    entry.state = *state;
    entry.receivedAt = readDate(json, "r");
    entry.printedAt = readDate(json, "p");
    entry.printAttempts = readCounter(json, "a");
    entry.downloadAttempts = readCounter(json, "d");
    entry.firstDownloadFailureAt = readDate(json, "df");
    entry.nextAttemptAt = readDate(json, "n");
    if (const json::value* g = present(json, "g")) {
        const auto reason = g->is_string()
                                ? enumFromName<GaveUpReason>(reasonNames, view(g->get_string()))
                                : std::nullopt;
        // Unlike a bad date, an unknown reason fails the whole ledger, because there is no neutral
        // value to put in its place.
        if (!reason) fail(badEntry);
        entry.gaveUpReason = reason;
    }
    if (const json::value* f = present(json, "f")) {
        if (!f->is_string()) fail(badEntry);
        entry.fromNumber = toQString(view(f->get_string()));
    }
    if (const json::value* pg = present(json, "pg"))
        entry.pages =
            readClamped(*pg, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    // Only followed, never trusted: an id that is no job id is as good as none.
    if (const json::value* j = present(json, "j"))
        entry.jobId = jsonIntegerPart(*j, 1, std::numeric_limits<int>::max());
    entry.firstPrintFailureAt = readDate(json, "pf");
    return entry;
}

json::object OwnerSection::toJson() const {
    json::object obj;
    obj.reserve(3);
    putTime(obj, "seededAt", seededAt);
    if (highWater) putTime(obj, "highWater", *highWater);
    json::object list;
    list.reserve(size_t(entries.size()));
    for (const auto& [faxId, entry] : entries) {
        const QByteArray key = faxId.toUtf8();
        list.emplace(json::string_view(key.constData(), size_t(key.size())), entry.toJson());
    }
    obj.emplace("entries", std::move(list));
    return obj;
}

OwnerSection OwnerSection::fromJson(const json::value& json) {
    const json::object* obj = json.if_object();
    if (!obj) fail(badOwnerSection);
    const auto seededAt = readDate(*obj, "seededAt");
    const json::value* list = obj->if_contains("entries");
    // The seeding time is required because select() uses it to tell old faxes from new ones in a
    // known inbox. A missing high-water mark is normal: it means that prune() has not yet removed
    // anything from this section.
    if (!seededAt || !list || !list->is_object()) fail(badOwnerSection);
    OwnerSection section{*seededAt, readDate(*obj, "highWater"), {}};
    section.entries.reserve(qsizetype(list->get_object().size()));
    for (const auto& member : list->get_object()) {
        // JSON object keys are always text, so only the value can be of the wrong kind.
        const json::object* entry = member.value().if_object();
        if (!entry) fail(badEntry);
        section.entries.insert(toQString(member.key()), LedgerEntry::fromJson(*entry));
    }
    return section;
}

PrintLedger::PrintLedger(std::optional<QString> identity,
                         std::optional<Instant> lastSuccessfulPollAt,
                         InsertionOrderedMap<OwnerSection> owners)
    : identity(std::move(identity))
    , lastSuccessfulPollAt(lastSuccessfulPollAt)
    , owners(std::move(owners)) {}

json::object PrintLedger::toJson() const {
    json::object obj;
    obj.reserve(4);
    obj.emplace("v", 4);
    if (identity) putText(obj, "identity", *identity);
    if (lastSuccessfulPollAt) putTime(obj, "lastSuccessfulPollAt", *lastSuccessfulPollAt);
    json::object sections;
    sections.reserve(size_t(owners.size()));
    for (const auto& [key, section] : owners) {
        const QByteArray utf8 = key.toUtf8();
        sections.emplace(json::string_view(utf8.constData(), size_t(utf8.size())),
                         section.toJson());
    }
    obj.emplace("owners", std::move(sections));
    return obj;
}

PrintLedger PrintLedger::fromJson(const json::value& json) {
    const json::object* top = json.if_object();
    if (!top || !isFormatVersion(top->if_contains("v"))) fail(notALedger);
    const json::value* sections = top->if_contains("owners");
    if (!sections || !sections->is_object()) fail(ownersMissing);

    PrintLedger ledger;
    ledger.owners.reserve(qsizetype(sections->get_object().size()));
    for (const auto& member : sections->get_object())
        ledger.owners.insert(toQString(member.key()), OwnerSection::fromJson(member.value()));

    ledger.lastSuccessfulPollAt = readDate(*top, "lastSuccessfulPollAt");
    // select() sets the poll time before it adds any owner, and adopt() clears both together, so
    // owners without a poll time contradict the ledger's own rule. Accepting them would make the
    // next select() a first run, which seeds every fax of a new inbox however recent it is. An
    // empty ledger may lack the time.
    if (!ledger.owners.empty() && !ledger.lastSuccessfulPollAt) fail(pollTimeMissing);

    if (const json::value* id = present(*top, "identity")) {
        if (!id->is_string()) fail(notALedger);
        ledger.identity = toQString(view(id->get_string()));
    }
    return ledger;
}

// Binds the ledger to an identity and drops everything recorded under another one, or under none.
// The result tells whether there was something to drop: a fresh ledger returns false although its
// identity is now set, and so does one that already has this identity. With the poll time cleared,
// the next select() is a first run.
bool PrintLedger::adopt(const QString& newIdentity) {
    if (identity == newIdentity) return false;
    const bool heldSomething = identity.has_value() || lastSuccessfulPollAt.has_value();
    owners.clear();
    lastSuccessfulPollAt.reset();
    identity = newIdentity;
    return heldSomething;
}

// ---- selection and transitions -----------------------------------------------------------

Selection PrintLedger::select(const QList<ReceivedFax>& listing, Instant listedAt) {
    // Both values depend on the previous poll time, so they must be taken before it is overwritten
    // below. The cutoff has no meaning on a first run and is not read then.
    const bool firstRun = !lastSuccessfulPollAt;
    const Instant cutoff = firstRun ? Instant{} : *lastSuccessfulPollAt - seedingMargin;
    lastSuccessfulPollAt = listedAt;

    Selection result;
    QSet<QString> newOwners;
    // Holds the owner key of each fax at the same index as `listing`, so the second pass need not
    // hash again. Every fax must add its key before any `continue` in the first pass, or the
    // indexes would drift apart.
    std::vector<QString> keys;
    keys.reserve(size_t(listing.size()));

    // Seeding: faxes already in an inbox when it is first listed never print.
    for (const ReceivedFax& fax : listing) {
        const QString key = identityDigest(fax.userId.value_or(QString()));
        keys.push_back(key);
        OwnerSection* section = owners.find(key);
        if (!section) {
            section = &owners.insert(key, OwnerSection{listedAt, std::nullopt, {}});
            newOwners.insert(key);
        }
        // An owner stays in `newOwners` for the whole call, so all faxes of an inbox that first
        // appears in this listing are considered for seeding, not just the one that created the
        // section.
        if (!newOwners.contains(key)) continue;
        // A new inbox found after the first run may hold faxes that arrived since the last poll,
        // and those should print. If the margin were 10 minutes and the last poll at 12:00, a fax
        // of 11:55 would be left to the second pass and one of 11:50 seeded. A fax without a time
        // is seeded.
        if (!firstRun && fax.receivedAt && *fax.receivedAt > cutoff) continue;
        // A fax listed twice, or known under another owner, is one fax: record it once.
        if (_knows(*section, fax.id)) continue;
        section->entries.insert(fax.id, LedgerEntry{.receivedAt = fax.receivedAt});
        ++result.seededCount;
        result.seedReason = firstRun ? SeedReason::firstRun : SeedReason::newInbox;
    }

    for (qsizetype i = 0; i < listing.size(); ++i) {
        const ReceivedFax& fax = listing[i];
        const QString& key = keys[size_t(i)];
        OwnerSection& section = *owners.find(key);
        // This also skips what the first pass has just seeded, and the second copy of a fax that
        // is listed twice.
        if (_knows(section, fax.id)) continue;
        // Nothing is recorded for such a fax, so if a later listing shows it with another status
        // it is judged afresh.
        if (fax.status == u"download_abandoned") continue;
        const auto at = fax.receivedAt;
        std::optional<Instant> mark;
        // A new owner gets no mark, because the first pass has already recorded its old faxes and
        // what remains is meant to print.
        if (!newOwners.contains(key)) mark = section.seededAt - seedingMargin;
        // Faxes at or before the high-water mark may have been recorded once and pruned since, so
        // they count as seen instead of printing again. A known owner always has `mark`, so a fax
        // without a time is old there; together with the seeding of new owners this means an
        // untimed fax never becomes pending here.
        const bool old = (section.highWater && (!at || *at <= *section.highWater)) ||
                         (mark && (!at || *at <= *mark));
        section.entries.insert(
            fax.id,
            LedgerEntry{.state = old ? LedgerState::seen : LedgerState::pending, .receivedAt = at});
        if (!old) result.newlyPending.append(FaxRef{key, fax.id});
    }
    return result;
}

QList<FaxRef> PrintLedger::due(Instant now) const {
    struct Due {
        std::optional<Instant> receivedAt;
        const QString* owner;
        const QString* faxId;
    };
    // No wait reaches further than the longest back-off from when it was set; a later time
    // was set while the clock ran ahead and, once the clock is right, would never come.
    const Instant latestWait = now + longestDownloadBackoff;
    // Holds pointers into the ledger to avoid copying strings while filtering and sorting. They
    // stay valid because this method changes nothing, and the references are built from them at
    // the end.
    std::vector<Due> taken;
    for (const auto& [owner, section] : owners) {
        for (const auto& [faxId, entry] : section.entries) {
            // A retry without a time, as release() leaves it, is due at once. Claimed entries are
            // left out, which keeps a fax under way from being handed out twice.
            const bool isDue = entry.state == LedgerState::pending ||
                               (entry.state == LedgerState::retry &&
                                (!entry.nextAttemptAt || *entry.nextAttemptAt <= now ||
                                 *entry.nextAttemptAt > latestWait));
            if (isDue) taken.push_back(Due{entry.receivedAt, &owner, &faxId});
        }
    }
    // Ledgers written before a fax was recorded under one owner only may hold it under two:
    // it is one fax, due once, and not at all once another section has it printed, under
    // way or given up.
    if (owners.size() > 1 && !taken.empty()) {
        // Sections are told apart by the address of their key, which works because `owner` points
        // at the key inside the map. An entry that is merely seen or gone elsewhere does not hold
        // the fax back.
        const auto settledElsewhere = [this](const Due& d) {
            return std::any_of(owners.begin(), owners.end(), [&](const auto& other) {
                if (&other.key == d.owner) return false;
                const LedgerEntry* e = other.value.entries.find(*d.faxId);
                return e && (e->state == LedgerState::printed ||
                             e->state == LedgerState::printedUncertain ||
                             e->state == LedgerState::claimed || e->state == LedgerState::gaveUp);
            });
        };
        QSet<QString> ids;
        // The predicate remembers the ids it has kept, so the result depends on order: the first
        // copy in ledger order stays, whatever its received time. This is why it runs before the
        // sort.
        std::erase_if(taken, [&](const Due& d) {
            if (ids.contains(*d.faxId) || settledElsewhere(d)) return true;
            ids.insert(*d.faxId);
            return false;
        });
    }
    // A strict weak ordering: entries without a received time are equivalent to each other
    // and come after every timed one; the stable sort keeps them in ledger order.
    std::stable_sort(taken.begin(), taken.end(), [](const Due& a, const Due& b) {
        if (!a.receivedAt || !b.receivedAt)
            return a.receivedAt.has_value() && !b.receivedAt.has_value();
        return *a.receivedAt < *b.receivedAt;
    });
    QList<FaxRef> refs;
    refs.reserve(qsizetype(taken.size()));
    for (const Due& d : taken)
        refs.append(FaxRef{*d.owner, *d.faxId});
    return refs;
}

bool PrintLedger::knows(const QString& faxId) const {
    return std::any_of(owners.begin(), owners.end(),
                       [&](const auto& item) { return item.value.entries.contains(faxId); });
}

bool PrintLedger::_knows(const OwnerSection& own, const QString& faxId) const {
    // Most faxes of a listing are known under their own owner; only the few new ones cost a
    // look at every section.
    return own.entries.contains(faxId) || knows(faxId);
}

const LedgerEntry* PrintLedger::at(const FaxRef& ref) const {
    const OwnerSection* section = owners.find(ref.owner);
    return section ? section->entries.find(ref.faxId) : nullptr;
}

// Returns null when the owner or the fax is not in the ledger. The methods that change an entry
// then do nothing, so a reference that outlived adopt() or prune() is harmless to them.
LedgerEntry* PrintLedger::_at(const FaxRef& ref) {
    OwnerSection* section = owners.find(ref.owner);
    return section ? section->entries.find(ref.faxId) : nullptr;
}

// Tells prune() which entries need no more work. Pending, claimed and retry entries are kept
// however old they are, since dropping one would lose a fax that has yet to print.
bool PrintLedger::_settled(LedgerState state) {
    switch (state) {
    case LedgerState::seen:
    case LedgerState::printed:
    case LedgerState::printedUncertain:
    case LedgerState::gaveUp:
    case LedgerState::gone:
        return true;
    case LedgerState::pending:
    case LedgerState::claimed:
    case LedgerState::retry:
        return false;
    }
    return false;
}

// Does not look at the state the entry had, so callers should claim only what due() returned. The
// claim should be saved before printing starts, as recoverInterruptedClaims() can only find claims
// that reached the file.
std::optional<LedgerState> PrintLedger::claim(const FaxRef& ref) {
    LedgerEntry* entry = _at(ref);
    if (!entry) return std::nullopt;
    entry->state = LedgerState::claimed;
    return LedgerState::claimed;
}

// Gives a claim back without counting a failure. Attempt counters are kept, and they decide
// between retry and pending; either way the entry is due at once because its wait is cleared. An
// entry that has left the claimed state is not touched, so a late release cannot undo a result.
void PrintLedger::release(const FaxRef& ref) {
    LedgerEntry* entry = _at(ref);
    if (!entry || entry->state != LedgerState::claimed) return;
    const bool failedBefore = entry->printAttempts != 0 || entry->downloadAttempts != 0;
    entry->state = failedBefore ? LedgerState::retry : LedgerState::pending;
    entry->nextAttemptAt.reset();
}

void PrintLedger::markPrinted(const FaxRef& ref, Instant time, std::optional<QString> fromNumber,
                              std::optional<int> pages) {
    LedgerEntry* entry = _at(ref);
    if (!entry) return;
    entry->state = LedgerState::printed;
    entry->printedAt = time;
    entry->nextAttemptAt.reset();
    // The number and the page count replace what recordJob() stored, even when they are empty.
    entry->fromNumber = std::move(fromNumber);
    entry->pages = pages;
}

void PrintLedger::recordJob(const FaxRef& ref, int jobId, std::optional<QString> fromNumber,
                            std::optional<int> pages) {
    LedgerEntry* entry = _at(ref);
    // A job belongs only to a claim. Once its id is stored, jobsUnderWay() reports the fax and
    // recoverInterruptedClaims() leaves it alone, so after a restart the job can be followed up
    // instead of being declared uncertain.
    if (!entry || entry->state != LedgerState::claimed) return;
    entry->jobId = jobId;
    entry->fromNumber = std::move(fromNumber);
    entry->pages = pages;
}

bool PrintLedger::markPrintFailed(const FaxRef& ref, Instant now) {
    LedgerEntry* entry = _at(ref);
    if (!entry) return false;
    // The counter stops at the largest int, because overflow of a signed number is undefined and
    // the file may already hold that value.
    if (entry->printAttempts < std::numeric_limits<int>::max()) ++entry->printAttempts;
    // The failed job must be forgotten, or the next claim would seem to have a job before one was
    // recorded.
    entry->jobId.reset();
    // A first failure later than `now` comes from a clock that ran ahead. Left as it is, the
    // difference below would stay negative and the fax would not be given up until the clock had
    // passed that time.
    if (!entry->firstPrintFailureAt || *entry->firstPrintFailureAt > now)
        entry->firstPrintFailureAt = now;
    // Giving up depends on the time since the first failure and not on the number of attempts. The
    // return value is true only when this call gave the fax up.
    if (now - *entry->firstPrintFailureAt >= printGiveUpWindow) {
        entry->state = LedgerState::gaveUp;
        entry->gaveUpReason = GaveUpReason::print;
        entry->nextAttemptAt.reset();
        return true;
    }
    entry->state = LedgerState::retry;
    // The same back-off as downloads: a printer that fails now often works in a while.
    entry->nextAttemptAt = now + downloadBackoff(entry->printAttempts);
    return false;
}

// Gives up at once, whatever the give-up window says, and leaves the attempt counter and the first
// failure time unchanged.
void PrintLedger::markPrintStopped(const FaxRef& ref) {
    if (LedgerEntry* entry = _at(ref)) {
        entry->state = LedgerState::gaveUp;
        entry->gaveUpReason = GaveUpReason::print;
        entry->jobId.reset();
        entry->nextAttemptAt.reset();
    }
}

// For a fax that may or may not have come out on paper. It is settled, so due() does not offer it
// again, and printedHistory() does not list it. A print time that is already there is kept.
void PrintLedger::markUncertain(const FaxRef& ref, Instant now) {
    if (LedgerEntry* entry = _at(ref)) {
        entry->state = LedgerState::printedUncertain;
        entry->jobId.reset();
        entry->nextAttemptAt.reset();
        if (!entry->printedAt) entry->printedAt = now;
    }
}

// Works like markPrintFailed() but with a counter, a first failure time and a window of its own,
// so download trouble does not use up the time allowed for printing.
bool PrintLedger::markDownloadFailed(const FaxRef& ref, Instant now) {
    LedgerEntry* entry = _at(ref);
    if (!entry) return false;
    if (entry->downloadAttempts < std::numeric_limits<int>::max()) ++entry->downloadAttempts;
    // A first failure stamped while the clock ran ahead would hold the give-up window shut
    // until the clock caught up again: it counts from now instead.
    if (!entry->firstDownloadFailureAt || *entry->firstDownloadFailureAt > now)
        entry->firstDownloadFailureAt = now;
    if (now - *entry->firstDownloadFailureAt >= downloadGiveUpWindow) {
        entry->state = LedgerState::gaveUp;
        entry->gaveUpReason = GaveUpReason::download;
        entry->nextAttemptAt.reset();
        return true;
    }
    entry->state = LedgerState::retry;
    entry->nextAttemptAt = now + downloadBackoff(entry->downloadAttempts);
    return false;
}

// The wait doubles with each failure: 30 s after the first, 60 s after the second, 120 s after the
// third, up to the longest wait. A count of 0 is treated like 1, and from the seventh failure on
// the early return applies. due() relies on no wait being longer than that limit.
std::chrono::seconds PrintLedger::downloadBackoff(int failedDownloads) {
    constexpr std::chrono::seconds first{30};
    const int doublings = std::max(failedDownloads - 1, 0);
    // 30 s × 2^6 is already past the longest wait; stop before the shift could overflow.
    if (doublings >= 6) return longestDownloadBackoff;
    return std::min(first * (1 << doublings), longestDownloadBackoff);
}

// Settles the fax without a reason for giving up, so due() stops offering it and prune() may
// remove it later.
void PrintLedger::markGone(const FaxRef& ref) {
    if (LedgerEntry* entry = _at(ref)) {
        entry->state = LedgerState::gone;
        entry->nextAttemptAt.reset();
    }
}

void PrintLedger::markAbandoned(const FaxRef& ref) {
    if (LedgerEntry* entry = _at(ref)) {
        entry->state = LedgerState::gaveUp;
        entry->gaveUpReason = GaveUpReason::download;
        entry->nextAttemptAt.reset();
    }
}

// Removes settled entries older than the retention time and returns how many. Entries without a
// received time stay, as their age is unknown and they could not be covered by the high-water
// mark.
int PrintLedger::prune(Instant now) {
    const Instant cutoff = now - retention;
    const auto expired = [cutoff](const LedgerEntry& entry) {
        return entry.receivedAt && *entry.receivedAt < cutoff && _settled(entry.state);
    };
    qsizetype removed = 0;
    for (auto& [key, section] : owners) {
        // The mark has to be raised before the entries go, since their times are read from them.
        // With a mark of 1 March and expired faxes of 3 and 2 March it ends at 3 March; it never
        // moves back. Without it, select() could take a removed fax that is still listed for a new
        // one and print it again.
        for (const auto& item : section.entries) {
            if (expired(item.value) &&
                (!section.highWater || *section.highWater < *item.value.receivedAt))
                section.highWater = item.value.receivedAt;
        }
        removed += section.entries.removeIf([&](const auto& item) { return expired(item.value); });
    }
    return int(removed);
}

// A claim without a job id was cut off at an unknown point, so it is settled as uncertain, not
// retried, to avoid a second printout. Call this only while no claim is being worked on: a live
// one that has no job yet looks just the same.
QList<QString> PrintLedger::recoverInterruptedClaims(Instant now) {
    QList<QString> recovered;
    for (auto& [owner, section] : owners) {
        for (auto& [faxId, entry] : section.entries) {
            if (entry.state != LedgerState::claimed || entry.jobId) continue;
            entry.state = LedgerState::printedUncertain;
            if (!entry.printedAt) entry.printedAt = now;
            recovered.append(faxId);
        }
    }
    return recovered;
}

QList<FaxRef> PrintLedger::jobsUnderWay() const {
    QList<FaxRef> refs;
    for (const auto& [owner, section] : owners) {
        for (const auto& [faxId, entry] : section.entries) {
            if (entry.state == LedgerState::claimed && entry.jobId)
                refs.append(FaxRef{owner, faxId});
        }
    }
    return refs;
}

// Counts retries whose wait is not over as well. A fax held under two owners counts twice, whereas
// due() merges such copies.
int PrintLedger::waitingCount() const {
    int count = 0;
    for (const auto& [owner, section] : owners) {
        for (const auto& [faxId, entry] : section.entries)
            count += entry.state == LedgerState::pending || entry.state == LedgerState::retry ||
                     entry.state == LedgerState::claimed;
    }
    return count;
}

QList<PrintedFax> PrintLedger::printedHistory() const {
    struct Printed {
        Instant printedAt;
        // The position in ledger order. std::partial_sort is not stable, so equal print times need
        // this as a tie-break.
        size_t order;
        const LedgerEntry* entry;
        const QString* faxId;
    };
    std::vector<Printed> printed;
    for (const auto& [owner, section] : owners) {
        for (const auto& [faxId, entry] : section.entries) {
            if (entry.state == LedgerState::printed && entry.printedAt)
                printed.push_back(Printed{*entry.printedAt, printed.size(), &entry, &faxId});
        }
    }
    // Latest first; equal times keep ledger order.
    const auto later = [](const Printed& a, const Printed& b) {
        return a.printedAt != b.printedAt ? a.printedAt > b.printedAt : a.order < b.order;
    };
    // Only the newest entries have to be in order, so the sort stops after `count`. The minimum
    // keeps the middle iterator within the vector when there are fewer printed faxes than the
    // history may hold.
    const auto count = std::min(printed.size(), size_t(printedHistoryLength));
    std::partial_sort(printed.begin(), printed.begin() + ptrdiff_t(count), printed.end(), later);
    QList<PrintedFax> history;
    history.reserve(qsizetype(count));
    for (size_t i = 0; i < count; ++i)
        history.append(PrintedFax{*printed[i].entry, *printed[i].faxId});
    return history;
}

} // namespace quorvel
