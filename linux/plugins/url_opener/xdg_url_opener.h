#pragma once

#include "platform/url_opener.h"

#include <QString>

#include <chrono>

namespace quorvel {

// UrlOpener through xdg-open, the desktop's own way to open a page in the user's browser.
// xdg-open reports a failure by exiting non-zero, usually at once; one still running after
// `patience` is taken as a browser that was started (xdg-open may run the browser itself and
// wait for it). That xdg-open is left running, even past this object and the application.
class XdgUrlOpener final : public UrlOpener {
public:
    explicit XdgUrlOpener(QString program = QStringLiteral("xdg-open"),
                          std::chrono::milliseconds patience = std::chrono::seconds(2));

    QCoro::Task<bool> open(QUrl url) override;

private:
    QString _program;
    std::chrono::milliseconds _patience;
};

} // namespace quorvel
