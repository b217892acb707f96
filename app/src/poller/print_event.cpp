/*
 * Maps each kind of print event to a fixed text name, spelled like its enumerator and independent
 * of locale.
 */
#include "poller/print_event.h"

namespace quorvel {

QString printEventKindName(PrintEventKind kind) {
    switch (kind) {
    case PrintEventKind::printed:
        return QStringLiteral("printed");
    case PrintEventKind::failed:
        return QStringLiteral("failed");
    case PrintEventKind::gaveUp:
        return QStringLiteral("gaveUp");
    case PrintEventKind::interrupted:
        return QStringLiteral("interrupted");
    case PrintEventKind::seeded:
        return QStringLiteral("seeded");
    case PrintEventKind::cacheRebuilt:
        return QStringLiteral("cacheRebuilt");
    case PrintEventKind::stampSkipped:
        return QStringLiteral("stampSkipped");
    case PrintEventKind::stampFailed:
        return QStringLiteral("stampFailed");
    case PrintEventKind::canceled:
        return QStringLiteral("canceled");
    case PrintEventKind::partlyPrinted:
        return QStringLiteral("partlyPrinted");
    case PrintEventKind::uncertain:
        return QStringLiteral("uncertain");
    case PrintEventKind::printedAgain:
        return QStringLiteral("printedAgain");
    }
    // Reached only when the value matches no enumerator, for instance after a cast from an
    // integer; the caller then gets a null QString. With no default label above, compilers that
    // check switches over enums can point out a new kind that lacks a case.
    return {};
}

} // namespace quorvel
