#pragma once

#include "app_controller/app_controller.h"

#include <QString>
#include <QUrl>
#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace quorvel {

// What the sign-in screen shows: the controller's fields it reads, copied.
struct SignInView {
    std::optional<QString> sessionNotice;
    SignInPhase phase = SignInPhase::idle;
    std::optional<QString> signInError;
    // While waiting: the sign-in page's address, when the browser could not be opened.
    std::optional<QUrl> signInLink;
};

// The window's content while the application is ready but not signed in: the logo, the notice
// of a lost session, and one form per sign-in phase, in a column at most 360 pixels wide in
// the middle of the window. It keeps no state; setView() shows the controller's fields, and
// each button reports its press as a signal for the controller's command. Presses while a
// sign-in runs are the controller's to ignore, so the buttons are always enabled. When the
// browser could not be opened, the waiting form shows the link to open by hand, with a button
// that copies it.
class SignInScreen : public QWidget {
    Q_OBJECT

public:
    static constexpr int columnWidth = 360;

    explicit SignInScreen(QWidget* parent = nullptr);
    void setView(const SignInView& view);

Q_SIGNALS:
    void signInRequested(); // "Sign in" and "Try again"
    void reopenBrowserRequested();
    void cancelRequested();

private:
    QWidget* _idle(QWidget* parent);
    QWidget* _waiting(QWidget* parent);
    QWidget* _failed(QWidget* parent);

    QLabel* _notice = nullptr;
    QWidget* _idlePart = nullptr;
    QWidget* _waitingPart = nullptr;
    QWidget* _failedPart = nullptr;
    QLabel* _error = nullptr;
    QLabel* _opened = nullptr; // says the browser opened
    QWidget* _linkPart = nullptr;
    QLineEdit* _link = nullptr;
};

} // namespace quorvel
