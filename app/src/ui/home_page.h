#pragma once

#include "app_controller/printing_session.h"
#include "common/clock.h"
#include "platform/login_item.h"
#include "platform/status_item.h"
#include "poller/print_event.h"
#include "printing/fax_printer.h"
#include "settings/app_settings.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <optional>

class QBoxLayout;
class QCheckBox;
class QFrame;
class QGridLayout;
class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace quorvel {

class JobOptionsPanel;
class PrinterList;
class RoutesPanel;
class TabularDigitsLabel;
class ToggleSwitch;

// What the signed-in page shows: the controller's fields it reads, copied.
struct HomeView {
    std::optional<QString> accountLabel; // "Signed in as " this, or "Signed in"
    QList<PrinterInfo> printers;
    AppSettings settings;
    LoginItemStatus loginItemStatus = LoginItemStatus::unsupported;
    bool canOpenLoginItemsSettings = false;
    std::optional<QString> printerNotice;
    bool signedIn = true;
    QString statusText;
    SessionState sessionState = SessionState::printing;
    bool numbersLoaded = false;
    QList<QString> receivingNumbers;
    std::optional<QString> lastError;
    std::optional<QString> stamperProblem; // lasting: faxes print without the footer
    std::optional<Instant> lastCheckedAt;
    QList<PrintEvent> events;              // newest first
    std::optional<QString> faxActionError; // the last Print again / Open PDF that failed
    int waitingCount = 0;                  // faxes waiting to print
    // What the chosen printer's queue offers, once asked; the last job options change's failure.
    std::optional<JobChoices> jobChoices;
    std::optional<QString> jobOptionsError;
};

// The signed-in page: a scrolling column of cards (account, printer, status, recent events)
// on the window's light grey. It keeps no state of its own: setView() shows the controller's
// fields, and each control reports the user's action as a signal for the controller's command.
// Widgets are changed in place and only where their content differs, so that a new view never
// takes the focus, scrolls the page or closes an open drop-down list; while the page is shown,
// choosing a printer neither reorders the cards nor removes the line above the list. Main
// thread only.
class HomePage : public QWidget {
    Q_OBJECT

public:
    explicit HomePage(QWidget* parent = nullptr);

    // Shows `view`; `now` decides which event times are today's.
    void setView(const HomeView& view, Instant now);

Q_SIGNALS:
    void signOutRequested();
    void refreshPrintersRequested();
    void printerChosen(const quorvel::PrinterInfo& printer);
    // The routing rules as the user changed them: the whole new list.
    void routesChanged(const QList<quorvel::RouteRule>& rules);
    // The chosen printer's job options as the user changed them: all of them.
    void jobOptionsChanged(const QString& printerId, const quorvel::JobOptions& options);
    void startAtLoginChanged(bool enabled);
    void openLoginItemsRequested();
    void stampPagesChanged(bool stamp);
    void pausedChanged(bool paused);
    void checkNowRequested();
    // A Recent row's buttons, for the fax with this id.
    void printAgainRequested(const QString& faxId);
    void openPdfRequested(const QString& faxId);

private:
    struct Card {
        QFrame* frame = nullptr;
        QVBoxLayout* layout = nullptr;
        QLabel* heading = nullptr;
        QList<QWidget*> focusable; // in tab order
    };
    Card _card(const QString& title);

    void _showAccount(const HomeView& view);
    void _showPrinter(const HomeView& view);
    void _showStartAtLogin(const HomeView& view);
    void _showStatus(const HomeView& view);
    void _showEvents(const HomeView& view, Instant now);
    void _orderCards(bool printerChosen);
    // The context menu of Recent row `row`, at `globalPos`: by the mouse, or by the Menu key
    // or Shift+F10 on one of the row's buttons.
    void _showRowMenu(int row, const QPoint& globalPos);
    bool eventFilter(QObject* watched, QEvent* event) override;

    QScrollArea* _scroll = nullptr;
    QVBoxLayout* _cardColumn = nullptr;
    Card _account, _printer, _status, _recent;
    bool _printerFirst = false;

    QLabel* _signedInAs = nullptr;
    QPushButton* _signOut = nullptr;

    QLabel* _choosePrinter = nullptr;
    PrinterList* _printerList = nullptr;
    QToolButton* _refreshPrinters = nullptr;
    QList<PrinterInfo> _printers; // as listed in _printerList
    RoutesPanel* _routes = nullptr;
    QPushButton* _routesToggle = nullptr; // opens the rules while there are none
    bool _routesOpen = false;
    JobOptionsPanel* _jobOptions = nullptr;
    QWidget* _startAtLoginPart = nullptr;
    QCheckBox* _startAtLogin = nullptr;
    QWidget* _approvalRow = nullptr;
    QPushButton* _openLoginItems = nullptr;
    ToggleSwitch* _stampPages = nullptr;

    QLabel* _statusText = nullptr;
    QLabel* _stamperProblem = nullptr;
    std::optional<StatusTone> _statusTone; // of the status line, once given
    QPushButton* _pause = nullptr;
    QPushButton* _checkNow = nullptr;
    bool _paused = false;
    QWidget* _numbers = nullptr;
    QVBoxLayout* _numbersLayout = nullptr;
    QList<QString> _numberLines;
    QLabel* _lastError = nullptr;
    QLabel* _lastChecked = nullptr;

    QLabel* _noEvents = nullptr;
    QWidget* _eventList = nullptr;
    QGridLayout* _eventGrid = nullptr;
    QList<TabularDigitsLabel*> _eventTimes;
    QList<QLabel*> _eventTexts;
    QList<QWidget*> _eventActions; // "Print again" and "Open PDF" of each row
    QStringList _eventFaxIds;      // the fax each row's buttons act on
    QMenu* _rowMenu = nullptr;     // "Print again" and "Open PDF" of one row, made on first use
    int _rowMenuRow = -1;          // the row it was opened on
    QLabel* _faxActionError = nullptr;
    QLabel* _waiting = nullptr;
};

} // namespace quorvel
