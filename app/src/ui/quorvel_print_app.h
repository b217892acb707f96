#pragma once

#include "app_controller/app_controller.h"
#include "common/clock.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QStackedLayout;

namespace quorvel {

class HomePage;
class SignInScreen;

// The window's content: the loading state until the controller is ready, then the sign-in
// screen or, once signed in, the home page. Follows the controller: every changed() shows its
// fields again, and the screens' buttons run its commands without waiting for them. Carries
// the application's look (palette from the brand colour, style sheet, fonts, English (United
// States) locale) for everything inside it. Main thread only; the controller must outlive it
// or be destroyed first (it is watched).
class QuorvelPrintApp : public QWidget {
    Q_OBJECT

public:
    // `clock` decides which event times are today's.
    QuorvelPrintApp(AppController& controller, std::shared_ptr<const Clock> clock,
                    QWidget* parent = nullptr);

    // The window's size when it opens.
    QSize sizeHint() const override;

    // Start-up failed: says so in place of the loading state, with `message`.
    void showStartupError(const QString& message);

private:
    void _rebuild();
    // Asks the controller what `printerId`'s queue offers, then shows it if still chosen.
    QCoro::Task<> _fetchJobChoices(QString printerId);

    QPointer<AppController> _controller;
    std::shared_ptr<const Clock> _clock;
    QStackedLayout* _stack = nullptr;
    QWidget* _loading = nullptr;
    QWidget* _startupFailed = nullptr;
    QLabel* _startupError = nullptr;
    SignInScreen* _signIn = nullptr;
    HomePage* _home = nullptr;
    // The job choices of the chosen printer: asked once per printer chosen, kept here as the
    // page's view of them.
    std::optional<QString> _choicesAskedFor;
    std::optional<JobChoices> _jobChoices;
    std::optional<QString> _jobOptionsError;
};

} // namespace quorvel
