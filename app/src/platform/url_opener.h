#pragma once

#include <QCoroTask>
#include <QUrl>

namespace quorvel {

// Opens a web page in the user's default browser (the host's URL opener plug-in). Main thread
// only; never throws.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // False when the page could not be opened; true once a browser was handed the page, which
    // is not yet a page the user has seen.
    virtual QCoro::Task<bool> open(QUrl url) = 0;
};

} // namespace quorvel
