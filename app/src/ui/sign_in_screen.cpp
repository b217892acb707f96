/*
 * Builds the sign-in page once, with a part for each of the phases idle, waiting and failed, and
 * then only shows, hides and refills those parts. The buttons do not change the phase: they emit
 * signals, and the screen moves on when setView() brings a new state. The waiting part has two
 * forms, a text for when the browser opened and a link to copy for when it did not. All of it sits
 * in a centred column inside a scroll area.
 */
#include "ui/sign_in_screen.h"

#include "ui/appearance.h"
#include "ui/controls.h"
#include "ui/theme.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quorvel {

using appearance::ButtonKind;
using appearance::TextRole;

namespace {

constexpr int logoSize = 80;

// Returns the label it was given, so that it can wrap the creation of a label inside an
// addWidget() call. Without a name the object name is left unset.
QLabel* centred(QLabel* label, const QString& name = QString()) {
    label->setAlignment(Qt::AlignHCenter);
    if (!name.isEmpty()) label->setObjectName(name);
    return label;
}

// Makes an empty container and hands its layout back through the reference; the caller's pointer
// is overwritten. The widget owns the layout.
QWidget* part(QWidget* parent, QVBoxLayout*& layout) {
    auto* widget = new QWidget(parent);
    layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    return widget;
}

// A main action: centred, never narrower than a comfortable target.
QPushButton* mainButton(const QString& text, const QString& name, QWidget* parent) {
    QPushButton* button = appearance::button(text, ButtonKind::filled, parent);
    button->setObjectName(name);
    button->setMinimumWidth(160);
    return button;
}

} // namespace

SignInScreen::SignInScreen(QWidget* parent)
    : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // Scrolls only when the window is too short for the column.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("signin-scroll"));
    // The page follows the viewport's width, which is why the horizontal scroll bar can be
    // switched off.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // No stop of its own for the keyboard.
    scroll->setFocusPolicy(Qt::NoFocus);
    // Lets the window's own background show through behind the page.
    scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll);

    // Made without a parent because setWidget() below hands it to the scroll area, which then owns
    // it.
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("signin-page"));
    auto* pageLayout = new QHBoxLayout(page);
    pageLayout->setContentsMargins(24, 32, 24, 32);
    auto* column = new QWidget(page);
    column->setObjectName(QStringLiteral("signin-column"));
    column->setMaximumWidth(columnWidth);
    column->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    pageLayout->addStretch(1);
    // With stretches of 1, 100 and 1 the column gets nearly the whole width while the window is
    // narrow. Once it reaches its maximum width, the two outer stretches share the rest evenly and
    // keep it centred.
    pageLayout->addWidget(column, 100);
    pageLayout->addStretch(1);
    scroll->setWidget(page);

    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(20);
    layout->addStretch(1);
    auto* logo = new QLabel(column);
    logo->setObjectName(QStringLiteral("signin-logo"));
    // The logo is scaled in device pixels to stay sharp. At a ratio of 2 it is fitted into 160 by
    // 160 pixels, and setting the same ratio on the pixmap makes it take up 80 by 80 in the
    // layout; without that it would appear twice as large.
    const qreal ratio = devicePixelRatioF();
    QPixmap mark(QStringLiteral(":/assets/logo_mark.png"));
    mark = mark.scaled(QSize(logoSize, logoSize) * ratio, Qt::KeepAspectRatio,
                       Qt::SmoothTransformation);
    mark.setDevicePixelRatio(ratio);
    logo->setPixmap(mark);
    logo->setAlignment(Qt::AlignHCenter);
    logo->setAccessibleName(QStringLiteral("Quorvel Connect logo"));
    layout->addWidget(logo);

    _notice = centred(appearance::label(QString(), TextRole::notice, column),
                      QStringLiteral("signin-notice"));
    layout->addWidget(_notice);

    _idlePart = _idle(column);
    _waitingPart = _waiting(column);
    _failedPart = _failed(column);
    for (QWidget* phase : {_idlePart, _waitingPart, _failedPart})
        layout->addWidget(phase);
    layout->addStretch(1);

    // Has to come last, as setView() uses the notice, the three parts and the labels and link
    // field made within them. It hides the parts that do not belong to the default view before the
    // screen is first shown.
    setView(SignInView());
}

QWidget* SignInScreen::_idle(QWidget* parent) {
    QVBoxLayout* layout = nullptr;
    QWidget* widget = part(parent, layout);
    widget->setObjectName(QStringLiteral("signin-idle"));
    layout->addWidget(
        centred(appearance::label(QStringLiteral("Quorvel Connect"), TextRole::title, widget),
                QStringLiteral("signin-title")));
    layout->addWidget(centred(appearance::label(
        QStringLiteral("Prints the faxes you receive. Sign in opens your browser; Quorvel Connect "
                       "asks only to read the faxes you receive."),
        TextRole::secondary, widget)));
    layout->addSpacing(8);
    QPushButton* signIn = mainButton(QStringLiteral("Sign in"), QStringLiteral("sign-in"), widget);
    layout->addWidget(signIn, 0, Qt::AlignHCenter);
    // The click is passed straight on as the screen's own signal; this part stays visible until
    // setView() reports another phase.
    connect(signIn, &QPushButton::clicked, this, &SignInScreen::signInRequested);
    return widget;
}

// Builds both forms of the waiting phase side by side. setView() shows either _opened or
// _linkPart, while the title, the progress indicator and the two buttons stay in both.
QWidget* SignInScreen::_waiting(QWidget* parent) {
    QVBoxLayout* layout = nullptr;
    QWidget* widget = part(parent, layout);
    widget->setObjectName(QStringLiteral("signin-waiting-part"));
    layout->addWidget(centred(appearance::label(QStringLiteral("Continue in your browser\u2026"),
                                                TextRole::title, widget),
                              QStringLiteral("signin-waiting")));
    _opened = centred(
        appearance::label(QStringLiteral("Sign in to Quorvel in the browser window that opened. "
                                         "Quorvel Connect comes back by itself."),
                          TextRole::secondary, widget),
        QStringLiteral("signin-waiting-text"));
    layout->addWidget(_opened);
    auto* busy = new BusyIndicator(QColor::fromRgba(theme::brand), 40, widget);
    busy->setObjectName(QStringLiteral("signin-progress"));
    busy->setAccessibleName(QStringLiteral("Waiting for the sign-in in the browser"));
    layout->addSpacing(4);
    layout->addWidget(busy, 0, Qt::AlignHCenter);
    layout->addSpacing(4);

    auto* buttons = new QWidget(widget);
    buttons->setObjectName(QStringLiteral("signin-waiting-buttons"));
    auto* row = new CentredWrapLayout(buttons, 8);
    QPushButton* again =
        appearance::button(QStringLiteral("Open browser again"), ButtonKind::outlined, buttons);
    again->setObjectName(QStringLiteral("open-browser-again"));
    QPushButton* cancel = appearance::button(QStringLiteral("Cancel"), ButtonKind::text, buttons);
    cancel->setObjectName(QStringLiteral("cancel-sign-in"));
    row->addWidget(again);
    row->addWidget(cancel);
    layout->addWidget(buttons);

    QVBoxLayout* linkLayout = nullptr;
    _linkPart = part(widget, linkLayout);
    _linkPart->setObjectName(QStringLiteral("signin-link-part"));
    linkLayout->setSpacing(8);
    linkLayout->addWidget(centred(
        appearance::label(QStringLiteral("The browser could not be opened. Open this link in a "
                                         "browser on this computer to sign in:"),
                          TextRole::body, _linkPart),
        QStringLiteral("signin-link-text")));
    _link = new QLineEdit(_linkPart);
    _link->setObjectName(QStringLiteral("signin-link"));
    // The text cannot be edited but can still be selected and copied by hand.
    _link->setReadOnly(true);
    _link->setAccessibleName(QStringLiteral("Sign-in link"));
    appearance::applyRole(_link, TextRole::body);
    QPushButton* copy =
        appearance::button(QStringLiteral("Copy link"), ButtonKind::outlined, _linkPart);
    copy->setObjectName(QStringLiteral("copy-signin-link"));
    linkLayout->addWidget(_link);
    linkLayout->addWidget(copy, 0, Qt::AlignHCenter);
    layout->addWidget(_linkPart);
    connect(copy, &QPushButton::clicked, this, [this] {
        QGuiApplication::clipboard()->setText(_link->text());
        // Marks the link as a visible sign of what was copied.
        _link->selectAll();
    });

    connect(again, &QPushButton::clicked, this, &SignInScreen::reopenBrowserRequested);
    connect(cancel, &QPushButton::clicked, this, &SignInScreen::cancelRequested);
    return widget;
}

// Its button emits the same signal as the one in the idle part, so a retry is an ordinary new
// sign-in. _error gets its text from setView().
QWidget* SignInScreen::_failed(QWidget* parent) {
    QVBoxLayout* layout = nullptr;
    QWidget* widget = part(parent, layout);
    widget->setObjectName(QStringLiteral("signin-failed"));
    layout->addWidget(centred(
        appearance::label(QStringLiteral("Sign-in did not finish"), TextRole::title, widget),
        QStringLiteral("signin-failed-title")));
    _error = centred(appearance::label(QString(), TextRole::error, widget),
                     QStringLiteral("signin-error"));
    layout->addWidget(_error);
    layout->addSpacing(8);
    QPushButton* again =
        mainButton(QStringLiteral("Try again"), QStringLiteral("try-again"), widget);
    layout->addWidget(again, 0, Qt::AlignHCenter);
    connect(again, &QPushButton::clicked, this, &SignInScreen::signInRequested);
    return widget;
}

void SignInScreen::setView(const SignInView& view) {
    // As on the home page: only what differs is touched, so the focus stays where it is.
    const auto setShown = [](QWidget* widget, bool shown) {
        // isHidden() tells whether the widget itself is hidden, whereas isVisible() is also false
        // while the window is closed. A hidden widget that should show (true and true) is
        // switched, and so is a shown one that should hide; otherwise nothing happens.
        if (widget->isHidden() == shown) widget->setVisible(shown);
    };
    setShown(_notice, view.sessionNotice.has_value());
    // Without a notice the old text stays in the label, which is hidden by then.
    if (view.sessionNotice && _notice->text() != *view.sessionNotice)
        _notice->setText(*view.sessionNotice);
    setShown(_idlePart, view.phase == SignInPhase::idle);
    setShown(_waitingPart, view.phase == SignInPhase::waiting);
    setShown(_failedPart, view.phase == SignInPhase::failed);
    // Exactly one of these two is shown within the waiting part, depending on whether there is a
    // link.
    setShown(_linkPart, view.signInLink.has_value());
    setShown(_opened, !view.signInLink);
    // Fully encoded, so that the text can be pasted into a browser's address field as it stands.
    const QString link =
        view.signInLink ? view.signInLink->toString(QUrl::FullyEncoded) : QString();
    // Setting the text drops the selection, so an unchanged link is left alone and stays marked
    // after Copy link.
    if (_link->text() != link) {
        _link->setText(link);
        // setText() leaves the cursor at the end; moving it back shows the beginning of a link
        // longer than the field.
        _link->setCursorPosition(0);
    }
    // Stands in when a sign-in failed without a message. The label is filled in every phase, but
    // it is seen only in the failed part.
    const QString error = view.signInError.value_or(QStringLiteral("Something went wrong."));
    if (_error->text() != error) _error->setText(error);
}

} // namespace quorvel
