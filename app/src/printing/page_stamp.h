#pragma once

#include "common/clock.h"
#include "common/error.h"
#include "printing/page_footer.h"
#include "printing/pdf_document.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <chrono>
#include <optional>

namespace quorvel {

// Raised when a fax is longer than the stamper takes; the caller prints it unstamped.
class TooManyPagesToStamp : public Error {
public:
    explicit TooManyPagesToStamp(int limit);
    int limit() const noexcept { return _limit; }

private:
    int _limit;
};

// What one fax may cost the helper process that stamps it. Over any of them the helper is
// stopped and stamping fails.
struct StampLimits {
    // From start to finish; the helper is killed when it runs longer.
    std::chrono::milliseconds wallTime = std::chrono::seconds(120);
    // Processor time of all its threads together.
    std::chrono::seconds cpuTime = std::chrono::seconds(240);
    // Address space of the helper; in sanitizer builds, which reserve terabytes of address
    // space, its resident memory instead.
    qint64 memoryBytes = qint64(512) << 20;
};

// Stamps a one-line footer (sender, time received, page N of M) on every page of a fax: the
// helper process at `helperPath` (quorvel-stamper) renders each page to a grey JPEG and writes
// a new PDF of those images, each scaled into the page above a 16-point band that holds the
// footer. A document that hangs, crashes or exhausts memory while rendering takes only the
// helper with it. Used from the event loop. Raises TooManyPagesToStamp (from `pageCount`
// before anything runs, or from the document itself), and an Error for anything else: a fax
// without pages or with a page it cannot stamp, a helper that cannot start, crashes, goes
// over a limit or writes something that is no PDF.
class PageStamper {
public:
    explicit PageStamper(QString helperPath, StampLimits limits = {}, double dpi = 200,
                         int maxPages = 100);
    virtual ~PageStamper() = default;

    const QString& helperPath() const noexcept { return _helperPath; }
    const StampLimits& limits() const noexcept { return _limits; }
    double dpi() const noexcept { return _dpi; }
    int maxPages() const noexcept { return _maxPages; }

    // The stamped PDF, as a file of its own.
    virtual QCoro::Task<PdfDocument> stamp(QByteArray pdf, std::optional<int> pageCount,
                                           std::optional<QString> fromNumber,
                                           std::optional<Instant> receivedAt);

private:
    QString _helperPath;
    StampLimits _limits;
    double _dpi;
    int _maxPages;
};

} // namespace quorvel
