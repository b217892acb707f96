/*
 * Changes the routing rules and per-printer job options held in the settings, and runs the same
 * rule changes when they arrive as one RouteCommand. Adding, removing and moving edit a copy of
 * the rules and pass it to setRoutes, so a command refused by a check leaves the stored rules as
 * they were. Since the controller may be destroyed during a wait, code that touches members after
 * one first tests a QPointer to it.
 */
#include "app_controller/app_controller.h"
#include "common/error.h"

#include <QPointer>

#include <algorithm>

namespace quorvel {

namespace {

// Takes a zero-based index but words the error one-based: index 3 with three rules gives "There is
// no rule 4: the rules are 1 to 3".
void checkIndex(int index, qsizetype count) {
    if (index < 0 || index >= count)
        throw Error(count == 0 ? QStringLiteral("There are no rules")
                               : QStringLiteral("There is no rule %1: the rules are 1 to %2")
                                     .arg(index + 1)
                                     .arg(count));
}

} // namespace

QCoro::Task<> AppController::setRoutes(QList<RouteRule> rules) {
    const QPointer<AppController> self(this);
    // The running poll may have routed a fax by the old rules: it starts again.
    _session->invalidate();
    settings.routes = std::move(rules);
    co_await _saveSettings();
    if (!self) co_return;
    // Polls at once, since the poll under way was discarded above.
    _session->reschedule(true);
    _changed();
}

QCoro::Task<> AppController::addRoute(RouteRule rule) {
    const QPointer<AppController> self(this);
    co_await refreshPrinters();
    if (!self) co_return;
    const auto printer = std::find_if(printers.cbegin(), printers.cend(),
                                      [&](const PrinterInfo& p) { return p.id == rule.printerId; });
    if (printer == printers.cend())
        throw Error(QStringLiteral("No printer \"%1\" is installed").arg(rule.printerId));
    // The installed printer's name replaces whatever name the caller put in the rule.
    rule.printerName = printer->name;
    QList<RouteRule> rules = settings.routes;
    rules.append(std::move(rule));
    co_await setRoutes(std::move(rules));
}

QCoro::Task<> AppController::removeRoute(int index) {
    checkIndex(index, settings.routes.size());
    QList<RouteRule> rules = settings.routes;
    rules.removeAt(index);
    co_await setRoutes(std::move(rules));
}

QCoro::Task<> AppController::moveRoute(int from, int to) {
    checkIndex(from, settings.routes.size());
    checkIndex(to, settings.routes.size());
    QList<RouteRule> rules = settings.routes;
    // `to` is the rule's final position: moving 0 to 2 turns A, B, C into B, C, A.
    rules.move(from, to);
    co_await setRoutes(std::move(rules));
}

QCoro::Task<JobChoices> AppController::jobChoices(QString printerId) {
    try {
        // Awaited inside the try, so a failure during the wait also ends in default choices, not
        // an exception.
        co_return co_await _printerAdapter->jobChoices(std::move(printerId));
    } catch (...) {
        co_return JobChoices{};
    }
}

QCoro::Task<> AppController::setJobOptions(QString printerId, JobOptions options) {
    const QPointer<AppController> self(this);
    // Empty options request nothing, so they are saved without asking the printer.
    if (!options.empty()) {
        const JobChoices offered = co_await jobChoices(printerId);
        if (!self) co_return;
        if (!offered.offers(options))
            throw Error(
                QStringLiteral("The printer \"%1\" does not offer these options").arg(printerId));
    }
    settings.setJobOptions(printerId, options);
    co_await _saveSettings();
    if (!self) co_return;
    _changed();
}

QCoro::Task<QString> AppController::runRouteCommand(RouteCommand command) {
    const QPointer<AppController> self(this);
    switch (command.kind) {
    case RouteCommand::Kind::list:
        break;
    case RouteCommand::Kind::add:
        co_await addRoute(*command.rule);
        break;
    case RouteCommand::Kind::remove:
        // Commands count rules from 1; a 0 becomes -1, which checkIndex refuses.
        co_await removeRoute(command.index - 1);
        break;
    case RouteCommand::Kind::move:
        co_await moveRoute(command.index - 1, command.to - 1);
        break;
    case RouteCommand::Kind::setDefault: {
        co_await refreshPrinters();
        if (!self) co_return QString();
        const auto printer =
            std::find_if(printers.cbegin(), printers.cend(),
                         [&](const PrinterInfo& p) { return p.id == command.printerId; });
        if (printer == printers.cend())
            throw Error(QStringLiteral("No printer \"%1\" is installed").arg(command.printerId));
        co_await choosePrinter(*printer);
        break;
    }
    }
    if (!self) co_return QString();
    // Every kind of command answers with the rules as they now stand.
    co_return formatRoutes(settings.routes, settings.printerId);
}

} // namespace quorvel
