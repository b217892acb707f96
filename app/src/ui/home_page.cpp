/*
 * Builds the main page once, as a scrolling column of four cards, and from then on only updates it
 * from a HomeView. The constructor creates the widgets and wires the user's actions to signals;
 * setView then passes each new view to one method per card. These write to a widget only where its
 * value differs, and keep what the handlers need later: the printers in list order, the paused
 * flag and the fax id of each event row. The page changes no settings itself: it emits a request
 * and shows the outcome when the next view arrives.
 */
#include "ui/home_page.h"

#include "printing/page_footer.h"
#include "ui/appearance.h"
#include "ui/controls.h"
#include "ui/event_text.h"
#include "ui/job_options_panel.h"
#include "ui/menu_bar_model.h"
#include "ui/routes_panel.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorvel {

using appearance::TextRole;

namespace {

// Each setter below leaves a widget alone when it already shows the value: a change the user
// cannot see must not reach the widget, nor its layout, focus or selection.
void setText(QLabel* label, const QString& text) {
    // QLabel::setText drops a selection the user has made in the label even if the text is the
    // same, hence the comparison.
    if (label->text() != text) label->setText(text);
}

void setText(QAbstractButton* button, const QString& text) {
    if (button->text() != text) button->setText(text);
}

void setShown(QWidget* widget, bool shown) {
    // isHidden() is the widget's own state, whereas isVisible() is also false while a parent is
    // hidden. Using it keeps the comparison right when the page itself is not on screen.
    if (widget->isHidden() == shown) widget->setVisible(shown);
}

void setChecked(QAbstractButton* button, bool checked) {
    if (button->isChecked() != checked) button->setChecked(checked);
}

// Puts the items side by side in a new widget, each with its stretch factor; 0 keeps an item at
// its natural width and a positive one takes the spare room. Adding an item to the layout makes
// the new widget its parent, so items stop being siblings of whatever else is in the card.
QWidget* row(QWidget* parent, std::initializer_list<std::pair<QWidget*, int>> items,
             int spacing = 8) {
    auto* widget = new QWidget(parent);
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (const auto& [item, stretch] : items)
        layout->addWidget(item, stretch);
    return widget;
}

// A label and, under it, a smaller grey line; for the switch and the check box.
QWidget* labelled(QWidget* parent, QWidget* top, const QString& subtitle, int indent,
                  const QString& subtitleName) {
    auto* widget = new QWidget(parent);
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(top);
    QLabel* caption = appearance::label(subtitle, TextRole::caption, widget);
    caption->setObjectName(subtitleName);
    // With the label's own indent at zero, the left margin alone decides where the caption starts,
    // so it can line up with the text beside a check box.
    caption->setIndent(0);
    caption->setContentsMargins(indent, 0, 0, 0);
    layout->addWidget(caption);
    return widget;
}

} // namespace

// Cards are filled in the order account, printer, status, recent, and each lists its focusable
// widgets from first to last as seen. That list has to be complete before _orderCards runs at the
// end, since it is what the tab order is made from.
HomePage::HomePage(QWidget* parent)
    : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _scroll = new QScrollArea(this);
    _scroll->setObjectName(QStringLiteral("home-scroll"));
    // The column takes the width of the viewport, so long labels wrap. That matters because the
    // horizontal scroll bar is off and anything wider could not be reached.
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Scrolls with the wheel and follows the focus; it is no stop of its own for the keyboard.
    _scroll->setFocusPolicy(Qt::NoFocus);
    // The window's grey shows through.
    _scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(_scroll);

    auto* column = new QWidget(_scroll);
    column->setObjectName(QStringLiteral("home-column"));
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(24, 24, 24, 24);
    columnLayout->setSpacing(4);
    QLabel* title = appearance::label(QStringLiteral("Quorvel Connect"), TextRole::title, column);
    title->setObjectName(QStringLiteral("home-title"));
    columnLayout->addWidget(title);
    QLabel* subtitle = appearance::label(
        QStringLiteral("Prints each fax you receive, once, to the printer you choose."),
        TextRole::secondary, column);
    subtitle->setObjectName(QStringLiteral("home-subtitle"));
    columnLayout->addWidget(subtitle);
    columnLayout->addSpacing(16);
    // The cards get a layout of their own, apart from the title lines, so that a card's index in
    // it is its place among the cards. _orderCards counts on this.
    _cardColumn = new QVBoxLayout;
    _cardColumn->setSpacing(16);
    columnLayout->addLayout(_cardColumn);
    // Spare height goes below the cards, so they keep their natural height at the top of a tall
    // window.
    columnLayout->addStretch(1);
    _scroll->setWidget(column);

    // Account
    _account = _card(QStringLiteral("Account"));
    auto* check = new QLabel(_account.frame);
    check->setObjectName(QStringLiteral("signed-in-icon"));
    check->setPixmap(appearance::checkCircleIcon(20).pixmap(20, 20));
    check->setAccessibleName(QStringLiteral("Signed in"));
    _signedInAs = appearance::label(QStringLiteral("Signed in"), TextRole::body, _account.frame);
    _signedInAs->setObjectName(QStringLiteral("signed-in-as"));
    _signOut = appearance::button(QStringLiteral("Sign out"), appearance::ButtonKind::text,
                                  _account.frame);
    _signOut->setObjectName(QStringLiteral("sign-out"));
    _account.layout->addWidget(row(_account.frame, {{check, 0}, {_signedInAs, 1}, {_signOut, 0}}));
    _account.focusable = {_signOut};
    connect(_signOut, &QPushButton::clicked, this, &HomePage::signOutRequested);

    // Printer
    _printer = _card(QStringLiteral("Printer"));
    _choosePrinter =
        appearance::label(QStringLiteral("Choose the printer your faxes should print on."),
                          TextRole::body, _printer.frame);
    _choosePrinter->setObjectName(QStringLiteral("choose-printer"));
    _printer.layout->addWidget(_choosePrinter);
    _printerList = new PrinterList(_printer.frame);
    _printerList->setObjectName(QStringLiteral("printer-list"));
    _printerList->setMinimumHeight(34);
    _printerList->setAccessibleName(QStringLiteral("Printer"));
    // On Linux a drop-down's accessible name is its value; the label comes as a relation.
    _printer.heading->setBuddy(_printerList);
    _refreshPrinters =
        appearance::iconButton(QIcon(), QStringLiteral("Refresh printers"), _printer.frame);
    _refreshPrinters->setObjectName(QStringLiteral("refresh-printers"));
    // The icon is drawn in a palette colour, so it is made in this callback from the palette
    // handed in; the button starts with an empty icon.
    appearance::follow(_refreshPrinters, [](QWidget* w, const QPalette& p) {
        static_cast<QToolButton*>(w)->setIcon(
            appearance::refreshIcon(18, appearance::roleColour(TextRole::secondary, p)));
    });
    // A layout, not a row widget: the list stays a sibling of the heading that labels it.
    auto* listRow = new QHBoxLayout;
    listRow->setSpacing(4);
    listRow->addWidget(_printerList, 1);
    listRow->addWidget(_refreshPrinters, 0);
    _routesToggle = appearance::button(QStringLiteral("Routing rules"),
                                       appearance::ButtonKind::text, _printer.frame);
    _routesToggle->setObjectName(QStringLiteral("routes-toggle"));
    listRow->addWidget(_routesToggle, 0);
    _printer.layout->addLayout(listRow);
    // activated comes only from a choice by the user, not from setCurrentIndex, so showing a view
    // cannot send a choice back. It also comes when the current entry is picked again.
    connect(_printerList, &QComboBox::activated, this, [this](int index) {
        // An entry's index is also its index in _printers, because _showPrinter fills both from
        // the same list in the same order. The bounds check covers an index with no printer behind
        // it.
        if (index >= 0 && index < _printers.size()) Q_EMIT printerChosen(_printers[index]);
    });
    connect(_refreshPrinters, &QToolButton::clicked, this, &HomePage::refreshPrintersRequested);

    _routes = new RoutesPanel(_printer.frame);
    _routes->setObjectName(QStringLiteral("routes-panel"));
    _printer.layout->addWidget(_routes);
    connect(_routes, &RoutesPanel::routesChanged, this, &HomePage::routesChanged);
    _routes->hide();
    connect(_routesToggle, &QPushButton::clicked, this, [this] {
        // The wish to see the rules is kept in _routesOpen, apart from the panel's visibility,
        // because _showPrinter also hides the panel while no printer is chosen.
        _routesOpen = !_routesOpen;
        setShown(_routes, _routesOpen);
    });

    _jobOptions = new JobOptionsPanel(_printer.frame);
    _jobOptions->setObjectName(QStringLiteral("job-options"));
    _printer.layout->addWidget(_jobOptions);
    connect(_jobOptions, &JobOptionsPanel::jobOptionsChanged, this, &HomePage::jobOptionsChanged);

    _startAtLoginPart = new QWidget(_printer.frame);
    _startAtLoginPart->setObjectName(QStringLiteral("start-at-login-part"));
    auto* startLayout = new QVBoxLayout(_startAtLoginPart);
    startLayout->setContentsMargins(0, 6, 0, 0);
    startLayout->setSpacing(4);
    _startAtLogin = new QCheckBox(QStringLiteral("Start at login"), _startAtLoginPart);
    _startAtLogin->setObjectName(QStringLiteral("start-at-login"));
    appearance::applyRole(_startAtLogin, TextRole::body);
    // The width of the box plus the gap before its text, as the current style draws them: with 16
    // and 6 pixels the lines below start at 22, right under the words "Start at login".
    const int boxIndent = style()->pixelMetric(QStyle::PM_IndicatorWidth) +
                          style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing);
    startLayout->addWidget(
        labelled(_startAtLoginPart, _startAtLogin,
                 QStringLiteral("Faxes print only while Quorvel Connect is running."), boxIndent,
                 QStringLiteral("start-at-login-subtitle")));
    QLabel* approval = appearance::label(
        QStringLiteral("Turned off in your desktop's startup applications: allow Quorvel Connect "
                       "there"),
        TextRole::warning, _startAtLoginPart);
    approval->setObjectName(QStringLiteral("login-approval"));
    _openLoginItems = appearance::button(QStringLiteral("Open Startup Applications"),
                                         appearance::ButtonKind::text, _startAtLoginPart);
    _openLoginItems->setObjectName(QStringLiteral("open-login-items"));
    _approvalRow = row(_startAtLoginPart, {{approval, 1}, {_openLoginItems, 0}});
    _approvalRow->setObjectName(QStringLiteral("login-approval-row"));
    _approvalRow->setContentsMargins(boxIndent, 0, 0, 0);
    startLayout->addWidget(_approvalRow);
    _printer.layout->addWidget(_startAtLoginPart);
    // clicked, unlike toggled, is not emitted by setChecked. _showStartAtLogin can therefore set
    // the box from a view without the page asking for a change that nobody made.
    connect(_startAtLogin, &QCheckBox::clicked, this, &HomePage::startAtLoginChanged);
    connect(_openLoginItems, &QPushButton::clicked, this, &HomePage::openLoginItemsRequested);

    QLabel* stampLabel = appearance::label(QStringLiteral("Stamp sender and time on printed pages"),
                                           TextRole::body, _printer.frame);
    stampLabel->setObjectName(QStringLiteral("stamp-pages-label"));
    _stampPages = new ToggleSwitch(_printer.frame);
    _stampPages->setObjectName(QStringLiteral("stamp-pages"));
    _stampPages->setAccessibleName(stampLabel->text());
    QWidget* stampText = labelled(_printer.frame, stampLabel,
                                  QStringLiteral("A small footer: From number, time received, page "
                                                 "N of M."),
                                  0, QStringLiteral("stamp-pages-subtitle"));
    QWidget* stampRow = row(_printer.frame, {{stampText, 1}, {_stampPages, 0}}, 12);
    stampRow->setContentsMargins(0, 6, 0, 0);
    _printer.layout->addWidget(stampRow);
    // Connected to clicked for the same reason as the check box: setView moves the switch too, and
    // that must not count as the user's choice.
    connect(_stampPages, &ToggleSwitch::clicked, this, &HomePage::stampPagesChanged);
    // Listed from top to bottom of the card. The two panels contribute their own widgets in the
    // middle, so their place here must match their place in the layout.
    _printer.focusable = {_printerList, _refreshPrinters, _routesToggle};
    _printer.focusable << _routes->focusable() << _jobOptions->focusable() << _startAtLogin
                       << _openLoginItems << _stampPages;

    // Status
    _status = _card(QStringLiteral("Status"));
    _statusText = appearance::label(QString(), TextRole::body, _status.frame);
    _statusText->setObjectName(QStringLiteral("status-text"));
    _pause = appearance::button(QStringLiteral("Pause"), appearance::ButtonKind::outlined,
                                _status.frame);
    _pause->setObjectName(QStringLiteral("pause"));
    _checkNow = appearance::button(QStringLiteral("Check now"), appearance::ButtonKind::text,
                                   _status.frame);
    _checkNow->setObjectName(QStringLiteral("check-now"));
    _status.layout->addWidget(row(_status.frame, {{_statusText, 1}, {_checkNow, 0}, {_pause, 0}}));
    // Asks for the opposite of the state last shown and leaves _paused alone; the button's text
    // changes when a view with the new setting arrives.
    connect(_pause, &QPushButton::clicked, this, [this] { Q_EMIT pausedChanged(!_paused); });
    connect(_checkNow, &QPushButton::clicked, this, &HomePage::checkNowRequested);
    _numbers = new QWidget(_status.frame);
    _numbers->setObjectName(QStringLiteral("receiving-numbers"));
    _numbersLayout = new QVBoxLayout(_numbers);
    _numbersLayout->setContentsMargins(0, 0, 0, 0);
    _numbersLayout->setSpacing(2);
    _status.layout->addWidget(_numbers);
    _lastError = appearance::label(QString(), TextRole::error, _status.frame);
    _lastError->setObjectName(QStringLiteral("last-error"));
    _status.layout->addWidget(_lastError);
    _stamperProblem = appearance::label(QString(), TextRole::warning, _status.frame);
    _stamperProblem->setObjectName(QStringLiteral("stamper-problem"));
    _stamperProblem->setWordWrap(true);
    _status.layout->addWidget(_stamperProblem);
    _lastChecked = appearance::label(QString(), TextRole::caption, _status.frame);
    _lastChecked->setObjectName(QStringLiteral("last-checked"));
    _status.layout->addWidget(_lastChecked);
    _status.focusable = {_checkNow, _pause};

    // Recent
    _recent = _card(QStringLiteral("Recent"));
    _noEvents = appearance::label(QStringLiteral("Nothing printed yet."), TextRole::secondary,
                                  _recent.frame);
    _noEvents->setObjectName(QStringLiteral("no-events"));
    _recent.layout->addWidget(_noEvents);
    _eventList = new QWidget(_recent.frame);
    _eventList->setObjectName(QStringLiteral("events"));
    _eventGrid = new QGridLayout(_eventList);
    _eventGrid->setContentsMargins(0, 0, 0, 0);
    _eventGrid->setHorizontalSpacing(14);
    _eventGrid->setVerticalSpacing(6);
    // The text column takes the spare width, which keeps the times and the buttons narrow and
    // gives long texts room before they wrap.
    _eventGrid->setColumnStretch(1, 1);
    _recent.layout->addWidget(_eventList);
    _waiting = appearance::label(QString(), TextRole::secondary, _recent.frame);
    _waiting->setObjectName(QStringLiteral("waiting-count"));
    _recent.layout->insertWidget(0, _waiting);
    _faxActionError = appearance::label(QString(), TextRole::error, _recent.frame);
    _faxActionError->setObjectName(QStringLiteral("fax-action-error"));
    _recent.layout->addWidget(_faxActionError);

    for (const Card* card : {&_account, &_printer, &_status, &_recent})
        _cardColumn->addWidget(card->frame);
    _orderCards(true);
    // Running an empty view through the normal path brings the optional parts into a consistent
    // state before the first real view, with no second set of rules for it here.
    setView(HomeView(), Instant());
}

HomePage::Card HomePage::_card(const QString& title) {
    Card card;
    // The qualified name is needed: inside HomePage, Card means the page's own struct holding
    // frame, layout, heading and focusable widgets. The frame's first parent is the page; adding
    // it to the card column later moves it into the scrolled column.
    card.frame = new quorvel::Card(this);
    card.frame->setObjectName(QStringLiteral("card"));
    card.frame->setAccessibleName(title);
    card.layout = new QVBoxLayout(card.frame);
    card.layout->setContentsMargins(18, 14, 18, 16);
    card.layout->setSpacing(8);
    QLabel* heading = appearance::label(title, TextRole::heading, card.frame);
    heading->setObjectName(QStringLiteral("card-title"));
    card.layout->addWidget(heading);
    card.heading = heading;
    return card;
}

// May be called as often as the state changes, with equal or different views. "now" is used for
// the event times alone, to tell today's from older ones.
void HomePage::setView(const HomeView& view, Instant now) {
    _orderCards(view.settings.printerId.has_value());
    _showAccount(view);
    _showPrinter(view);
    _showStatus(view);
    _showEvents(view, now);
}

// Puts the printer card first while no printer is chosen, else second. On a visible page it can
// move to the front but not back: after the user chooses a printer the card stays first, and the
// first view set while the page is hidden puts the account card first again.
void HomePage::_orderCards(bool printerChosen) {
    // Cards stay where they are while the user looks at them.
    const bool printerFirst = isVisible() ? _printerFirst || !printerChosen : !printerChosen;
    // With the order unchanged, neither the layout nor the tab order is touched.
    if (printerFirst == _printerFirst && _cardColumn->indexOf(_account.frame) >= 0) return;
    _printerFirst = printerFirst;
    const QList<const Card*> order =
        printerFirst ? QList<const Card*>{&_printer, &_account, &_status, &_recent}
                     : QList<const Card*>{&_account, &_printer, &_status, &_recent};
    for (int i = 0; i < order.size(); ++i) {
        // After step i the places 0 to i are right, so a card already in place is skipped. Going
        // from account, printer to printer, account moves only the printer card: it is taken out
        // and put in at 0, which pushes the account card to 1.
        if (_cardColumn->indexOf(order[i]->frame) == i) continue;
        _cardColumn->removeWidget(order[i]->frame);
        _cardColumn->insertWidget(i, order[i]->frame);
    }
    // The keyboard follows the cards as they are shown.
    QWidget* previous = nullptr;
    // One chain runs through all four cards: the last widget of a card is followed by the first of
    // the next. Hidden widgets are chained too, and Qt passes over them until they are shown.
    for (const Card* card : order)
        for (QWidget* widget : card->focusable) {
            if (previous) QWidget::setTabOrder(previous, widget);
            previous = widget;
        }
}

void HomePage::_showAccount(const HomeView& view) {
    setText(_signedInAs, view.accountLabel ? QStringLiteral("Signed in as ") + *view.accountLabel
                                           : QStringLiteral("Signed in"));
}

void HomePage::_showPrinter(const HomeView& view) {
    const AppSettings& settings = view.settings;
    // Once shown, the line above the list stays while the page does, so that choosing does
    // not move the list away from under the pointer.
    const bool lineShown = !_choosePrinter->isHidden() && isVisible();
    if (!settings.printerId) {
        setText(_choosePrinter, QStringLiteral("Choose the printer your faxes should print on."));
        setShown(_choosePrinter, true);
    } else if (view.printerNotice || lineShown) {
        // A notice wins over the plain sentence, and the printer's id stands in when its name is
        // not known.
        setText(_choosePrinter, view.printerNotice.value_or(
                                    QStringLiteral("Faxes print on %1.")
                                        .arg(settings.printerName.value_or(*settings.printerId))));
        setShown(_choosePrinter, true);
    } else {
        setShown(_choosePrinter, false);
    }

    // The list is refilled only if the printers differ, since clearing it loses the highlighted
    // entry and disturbs an open drop-down.
    if (view.printers != _printers) {
        // A new list while the user has the drop-down open keeps the entry they point at.
        const bool open = _printerList->view()->isVisible();
        const int pointed = open ? _printerList->view()->currentIndex().row() : -1;
        // The pointed entry is remembered by id because its row may change: a printer in row 1 can
        // be in row 2 of the new list. The row belongs to the old _printers, so this has to come
        // before that list is replaced.
        const QString pointedId =
            pointed >= 0 && pointed < _printers.size() ? _printers[pointed].id : QString();
        // Emptying and filling the box changes its current index several times; with signals
        // blocked, no listener sees those passing states.
        const QSignalBlocker blocker(_printerList);
        _printerList->clear();
        for (const PrinterInfo& printer : view.printers)
            _printerList->addItem(printer.isDefault ? printer.name + QStringLiteral(" (default)")
                                                    : printer.name);
        _printers = view.printers;
        // A box being filled can make its first entry current by itself. That would show a printer
        // nobody chose, so the selection starts from none and is set below.
        _printerList->setCurrentIndex(-1);
        if (open)
            for (int i = 0; i < _printers.size(); ++i)
                if (_printers[i].id == pointedId)
                    _printerList->view()->setCurrentIndex(_printerList->model()->index(i, 0));
    }
    // Stays -1 when no printer is chosen or the chosen one is not in the list; the box then shows
    // its placeholder text. The printerId test in the loop's condition also guards the dereference
    // in its body.
    int selected = -1;
    for (int i = 0; i < _printers.size() && settings.printerId; ++i)
        if (_printers[i].id == *settings.printerId) {
            selected = i;
            break;
        }
    // Runs on each view, not only after a refill, because the chosen printer can change while the
    // list stays the same.
    if (_printerList->currentIndex() != selected) {
        const QSignalBlocker blocker(_printerList);
        _printerList->setCurrentIndex(selected);
    }
    QString hint;
    // The hint shows only while nothing is selected. A saved name at that point means the chosen
    // printer is missing from the list, so it is named; otherwise the hint depends on whether
    // there is anything to choose from.
    if (settings.printerName)
        hint = *settings.printerName + QStringLiteral(" (not found)");
    else if (_printers.isEmpty())
        hint = QStringLiteral("No printers found");
    else
        hint = QStringLiteral("Choose a printer");
    if (_printerList->placeholderText() != hint) _printerList->setPlaceholderText(hint);

    // Rules route away from the chosen printer, so they come once there is one; without any
    // they stay folded away until the user opens them.
    setShown(_routesToggle, settings.printerId.has_value());
    // Nothing here sets the flag back, so the panel does not fold up under the user when the last
    // rule is removed.
    if (!settings.routes.isEmpty()) _routesOpen = true;
    setShown(_routes, settings.printerId.has_value() && _routesOpen);
    // Skipped without a printer: the panel is hidden then, and the fallback name would read an id
    // that is not there.
    if (settings.printerId)
        _routes->setRules(settings.routes, _printers,
                          settings.printerName.value_or(*settings.printerId));

    // Only what the chosen printer's queue offers, once that is known.
    if (settings.printerId)
        _jobOptions->setOptions(*settings.printerId, view.jobChoices,
                                settings.jobOptions(*settings.printerId), view.jobOptionsError);
    else
        _jobOptions->setOptions(QString(), std::nullopt, JobOptions(), std::nullopt);

    _showStartAtLogin(view);
    setChecked(_stampPages, settings.stampPages);
}

void HomePage::_showStartAtLogin(const HomeView& view) {
    const LoginItemStatus status = view.loginItemStatus;
    setShown(_startAtLoginPart, status != LoginItemStatus::unsupported);
    // A login item awaiting approval still counts as switched on: the box shows what the user
    // asked for, and the row below says why it has no effect yet.
    setChecked(_startAtLogin,
               status == LoginItemStatus::enabled || status == LoginItemStatus::requiresApproval);
    setShown(_approvalRow, status == LoginItemStatus::requiresApproval);
    // The button sits inside the approval row, so it appears only if approval is needed and the
    // desktop's settings can be opened; without it the row still explains what to do.
    setShown(_openLoginItems, view.canOpenLoginItemsSettings);
}

void HomePage::_showStatus(const HomeView& view) {
    setText(_statusText, view.statusText);
    // The tone is applied only when it changes, so views that differ in text alone do not restyle
    // the label.
    if (const StatusTone tone = sessionTone(view.sessionState); tone != _statusTone) {
        _statusTone = tone;
        appearance::applyTone(_statusText, tone);
    }
    // Kept for the pause button's handler, which runs between views and sends the opposite of this
    // value.
    _paused = view.settings.paused;
    const bool printing = view.signedIn && view.settings.printerId.has_value();
    setShown(_pause, printing);
    setText(_pause, _paused ? QStringLiteral("Resume") : QStringLiteral("Pause"));
    // Check now disappears while paused, but the pause button stays, as it is then the way to
    // resume.
    setShown(_checkNow, printing && !_paused);

    // Until the numbers have been loaded the whole part is hidden, so that an empty list is not
    // taken for an account without a number.
    setShown(_numbers, view.numbersLoaded);
    QList<QString> lines;
    if (view.receivingNumbers.isEmpty()) {
        lines.append(QStringLiteral("No fax number on this account"));
    } else {
        for (const QString& number : view.receivingNumbers)
            lines.append(QStringLiteral("Receiving on ") +
                         formatFaxNumber(number).value_or(number));
    }
    // The finished lines are compared. This covers the text role as well: the line for an empty
    // list can never equal a "Receiving on" line, so a change of role always comes with a change
    // of lines.
    if (view.numbersLoaded && lines != _numberLines) {
        // takeAt gives up the layout item but not the label, which belongs to _numbers. Both are
        // deleted here; otherwise old labels would remain visible behind the new ones.
        while (QLayoutItem* item = _numbersLayout->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        const TextRole role =
            view.receivingNumbers.isEmpty() ? TextRole::secondary : TextRole::body;
        for (const QString& line : lines)
            _numbersLayout->addWidget(appearance::label(line, role, _numbers));
        _numberLines = lines;
    }

    setShown(_lastError, view.lastError.has_value());
    // The text is replaced only when there is a new error. A hidden label keeps its old one, which
    // does no harm because it is shown again only together with a fresh text.
    if (view.lastError) setText(_lastError, *view.lastError);
    setShown(_stamperProblem, view.stamperProblem.has_value());
    if (view.stamperProblem) setText(_stamperProblem, *view.stamperProblem);
    setShown(_lastChecked, view.lastCheckedAt.has_value());
    if (view.lastCheckedAt)
        setText(_lastChecked, QStringLiteral("Last checked ") + clockTime(*view.lastCheckedAt));
}

namespace {

// Rows of one fax get the buttons; a fax is fetched again from the service by its id.
bool offersFaxActions(const PrintEvent& event) {
    return event.faxId.has_value() && event.kind != PrintEventKind::seeded &&
           event.kind != PrintEventKind::cacheRebuilt;
}

} // namespace

// Shows the events in a pool of rows that grows and does not shrink. Going from 3 events to 5
// creates rows 3 and 4; going down to 2 hides rows 2 to 4 for later use. Rows that stay keep their
// widgets, and with them the focus.
void HomePage::_showEvents(const HomeView& view, Instant now) {
    setShown(_waiting, view.waitingCount > 0);
    if (view.waitingCount > 0)
        setText(_waiting, view.waitingCount == 1 ? QStringLiteral("1 fax waiting to print")
                                                 : QString::number(view.waitingCount) +
                                                       QStringLiteral(" faxes waiting to print"));
    setShown(_faxActionError, view.faxActionError.has_value());
    if (view.faxActionError) setText(_faxActionError, *view.faxActionError);
    setShown(_noEvents, view.events.isEmpty());
    setShown(_eventList, !view.events.isEmpty());
    const qsizetype count = view.events.size();
    while (_eventTimes.size() < count) {
        // The row's fixed index, captured by the handlers below. They look up the fax id by it
        // when they run, so a row can show another event without being connected again.
        const int r = int(_eventTimes.size());
        auto* time = new TabularDigitsLabel(_eventList);
        time->setObjectName(QStringLiteral("event-time"));
        appearance::applyRole(time, TextRole::secondary);
        time->setContentsMargins(0, 0, 0, 0);
        auto* text = appearance::label(QString(), TextRole::body, _eventList);
        text->setObjectName(QStringLiteral("event-text"));
        auto* actions = new QWidget(_eventList);
        actions->setObjectName(QStringLiteral("event-actions"));
        // Hidden until its row is known to be a fax's: the layout would show it otherwise.
        actions->hide();
        auto* row = new QHBoxLayout(actions);
        row->setContentsMargins(0, 0, 0, 0);
        auto* again = new QPushButton(QStringLiteral("Print again"), actions);
        again->setObjectName(QStringLiteral("print-again"));
        auto* open = new QPushButton(QStringLiteral("Open PDF"), actions);
        open->setObjectName(QStringLiteral("open-pdf"));
        row->addWidget(again);
        row->addWidget(open);
        // The same two as a context menu of the row, by the mouse or the keyboard.
        for (QWidget* part : {static_cast<QWidget*>(time), static_cast<QWidget*>(text), actions,
                              static_cast<QWidget*>(again), static_cast<QWidget*>(open)}) {
            // Each part needs its own policy and connection, since the request goes to the widget
            // under the pointer or with the focus. Its position is relative to that part, hence
            // the mapping through it.
            part->setContextMenuPolicy(Qt::CustomContextMenu);
            connect(part, &QWidget::customContextMenuRequested, this,
                    [this, r, part](QPoint at) { _showRowMenu(r, part->mapToGlobal(at)); });
        }
        again->installEventFilter(this);
        open->installEventFilter(this);
        // Lets eventFilter, which serves the buttons of all rows, find out which row a button
        // belongs to.
        again->setProperty("eventRow", r);
        open->setProperty("eventRow", r);
        connect(again, &QPushButton::clicked, this, [this, r] {
            if (r < _eventFaxIds.size() && !_eventFaxIds[r].isEmpty())
                Q_EMIT printAgainRequested(_eventFaxIds[r]);
        });
        connect(open, &QPushButton::clicked, this, [this, r] {
            if (r < _eventFaxIds.size() && !_eventFaxIds[r].isEmpty())
                Q_EMIT openPdfRequested(_eventFaxIds[r]);
        });
        _eventGrid->addWidget(time, r, 0, Qt::AlignTop | Qt::AlignLeft);
        _eventGrid->addWidget(text, r, 1, Qt::AlignTop);
        _eventGrid->addWidget(actions, r, 2, Qt::AlignTop);
        // The four lists grow together, so one index reaches all the parts of a row; the fax id
        // stays empty until the loop below fills it.
        _eventTimes.append(time);
        _eventTexts.append(text);
        _eventActions.append(actions);
        _eventFaxIds.append(QString());
    }
    for (qsizetype i = 0; i < _eventTimes.size(); ++i) {
        const bool used = i < count;
        if (used) {
            // The line is the time, two spaces and the event's text; the time gets its own
            // column so that the texts line up too and a long one wraps under itself.
            const PrintEvent& event = view.events[i];
            const QString time = historyTime(event.time, now);
            const QString line = describeEvent(event, now);
            _eventTimes[i]->setText(time);
            // describeEvent starts with the very text historyTime gives for the same "now", so
            // cutting by length is exact: "09:05  Printed 2 pages" loses 5 characters, and
            // trimming removes the two spaces.
            setText(_eventTexts[i], line.mid(time.size()).trimmed());
            // An empty id marks a row without actions. The buttons, the row menu and the
            // visibility below all go by it.
            _eventFaxIds[i] = offersFaxActions(event) ? *event.faxId : QString();
        }
        setShown(_eventTimes[i], used);
        setShown(_eventTexts[i], used);
        setShown(_eventActions[i], used && !_eventFaxIds[i].isEmpty());
    }
}

void HomePage::_showRowMenu(int row, const QPoint& globalPos) {
    // The menu can be asked for on any row's time or text, also where no buttons are shown; such a
    // row gets no menu.
    if (row < 0 || row >= _eventFaxIds.size() || _eventFaxIds[row].isEmpty()) return;
    // One menu, made on first use, serves all rows. Its actions are connected once and find their
    // row through _rowMenuRow.
    if (!_rowMenu) {
        _rowMenu = new QMenu(this);
        _rowMenu->setObjectName(QStringLiteral("event-menu"));
        QAction* again = _rowMenu->addAction(QStringLiteral("Print again"));
        QAction* open = _rowMenu->addAction(QStringLiteral("Open PDF"));
        // The row is read when chosen: the list may have changed while the menu was open.
        const auto faxId = [this]() -> QString {
            if (_rowMenuRow < 0 || _rowMenuRow >= _eventFaxIds.size()) return {};
            return _eventFaxIds[_rowMenuRow];
        };
        connect(again, &QAction::triggered, this, [this, faxId] {
            if (const QString id = faxId(); !id.isEmpty()) Q_EMIT printAgainRequested(id);
        });
        connect(open, &QAction::triggered, this, [this, faxId] {
            if (const QString id = faxId(); !id.isEmpty()) Q_EMIT openPdfRequested(id);
        });
    }
    _rowMenuRow = row;
    // popup, not exec: no event loop of its own.
    _rowMenu->popup(globalPos);
    // A popup opens with nothing highlighted; marking the first action lets Enter work at once
    // when the menu was opened from the keyboard.
    _rowMenu->setActiveAction(_rowMenu->actions().constFirst());
}

// Opens the row menu from the keyboard while one of a row's buttons has the focus, with the Menu
// key or Shift+F10. The modifiers must be exactly Shift, so Ctrl+Shift+F10 does not count.
bool HomePage::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool menuKey = key->key() == Qt::Key_Menu ||
                             (key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier);
        auto* widget = qobject_cast<QWidget*>(watched);
        const QVariant row = watched->property("eventRow");
        if (menuKey && widget && row.isValid()) {
            // The menu opens at the button's lower left corner, as there is no pointer position to
            // go by.
            _showRowMenu(row.toInt(), widget->mapToGlobal(QPoint(0, widget->height())));
            // The key is used up here and does not reach the button. All other events, and keys on
            // a widget without a row, go on to the base class.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace quorvel
