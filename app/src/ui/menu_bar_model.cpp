/*
 * Turns a copy of the session's state into the rows of the tray menu, a tone for the icon and the
 * command behind a clicked id. Nothing is kept between calls: the ids run on from firstId, and a
 * click is resolved by passing the built list back to menuCommandFor().
 */
#include "ui/menu_bar_model.h"

#include "ui/event_text.h"

#include <algorithm>

namespace quorvel {

QString menuBarIconAsset() {
    return QStringLiteral("assets/tray_icon.tiff");
}

QString menuBarTooltip() {
    return QStringLiteral("Quorvel Connect");
}

QList<MenuItem> menuBarItems(const MenuBarState& state, Instant now, int firstId) {
    QList<MenuItem> items;
    int id = firstId;
    const auto label = [&](const QString& text) {
        items.append({MenuItemKind::normal, text, true, id++, MenuCommand::showWindow});
    };
    const auto action = [&](const QString& text, MenuCommand command) {
        items.append({MenuItemKind::normal, text, true, id++, command});
    };
    const auto separator = [&] {
        // Separators use up an id too. With firstId 10, signed out and with no errors or events,
        // the rows get 10 to 14 and the next build may start at 15.
        items.append({MenuItemKind::separator, QString(), false, id++, MenuCommand::none});
    };

    label(QStringLiteral("Quorvel Connect: ") + state.statusText);
    if (state.lastError) label(*state.lastError);
    if (state.stamperProblem) label(*state.stamperProblem);
    separator();
    if (state.signedIn && state.printerChosen) {
        if (!state.paused) action(QStringLiteral("Check now"), MenuCommand::checkNow);
        if (state.paused)
            action(QStringLiteral("Resume printing"), MenuCommand::resume);
        else
            action(QStringLiteral("Pause printing"), MenuCommand::pause);
    }
    action(QStringLiteral("Open Quorvel Connect\u2026"), MenuCommand::showWindow);
    if (!state.events.isEmpty()) {
        separator();
        // The events are newest first, so of eight only indexes 0 to 4, the latest five, are
        // shown.
        const qsizetype shown = std::min<qsizetype>(state.events.size(), menuBarMaxEvents);
        for (qsizetype i = 0; i < shown; ++i)
            label(describeEvent(state.events[i], now));
    }
    separator();
    action(QStringLiteral("Quit Quorvel Connect"), MenuCommand::quit);
    return items;
}

StatusTone sessionTone(SessionState state) {
    switch (state) {
    case SessionState::starting:
    case SessionState::printing:
        return StatusTone::normal;
    case SessionState::signedOut:
    case SessionState::choosePrinter:
    case SessionState::printerNotFound:
    case SessionState::paused:
    case SessionState::waitingForPrinter:
        return StatusTone::attention;
    case SessionState::unreachable:
    case SessionState::failed:
        return StatusTone::error;
    }
    return StatusTone::error;
}

StatusTone menuBarTone(const MenuBarState& state) {
    // Tested before the session, so that a failed poll shows as an error even while the session is
    // paused.
    if (state.lastError) return StatusTone::error;
    return sessionTone(state.session);
}

MenuCommand menuCommandFor(const QList<MenuItem>& items, int id) {
    // The first item with the id decides; a separator is disabled and so gives none.
    for (const MenuItem& item : items)
        if (item.id == id) return item.enabled ? item.command : MenuCommand::none;
    return MenuCommand::none;
}

} // namespace quorvel
