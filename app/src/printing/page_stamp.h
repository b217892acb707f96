#pragma once

#include "common/clock.h"
#include "common/error.h"
#include "printing/page_footer.h"
#include "printing/pdf_document.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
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
    // One page's share of it: a fax with a page that cannot be stamped waits seconds, not
    // the whole wall time, before it prints unstamped.
    std::chrono::seconds pageTime = std::chrono::seconds(15);
    // Processor time of all its threads together.
    std::chrono::seconds cpuTime = std::chrono::seconds(240);
    // Address space of the helper; in sanitizer builds, which reserve terabytes of address
    // space, its resident memory instead.
    qint64 memoryBytes = qint64(512) << 20;
    // Its heap and other private memory (not in sanitizer builds): what keeps the program and
    // the helper together within 150 MB whatever a fax holds. The helper renders within about
    // half of it.
    qint64 dataBytes = qint64(96) << 20;
    // Largest file the helper may write: its scratch spool and the stamped PDF each. A small
    // hostile PDF can otherwise render to hundreds of megabytes of pages.
    qint64 fileBytes = qint64(128) << 20;
    // Between the helper's start and its being up: a helper that cannot run says so at once.
    std::chrono::milliseconds startTime = std::chrono::seconds(5);
};

// Why a helper at `path` cannot run at all, checked before starting it: missing, not
// executable, or not a program (neither an ELF binary nor a script); nullopt when it looks
// runnable.
std::optional<QString> helperProblem(const QString& path);

// Stamps a one-line footer (sender, time received, page N of M) on every page of a fax: the
// helper process at `helperPath` (quorvel-stamper) renders each page to a grey JPEG and writes
// a new PDF of those images, each scaled into the page above a 16-point band that holds the
// footer; a page that is one fax image is kept as that image instead. A document that hangs,
// crashes or exhausts memory while rendering takes only the helper with it. Used from the event
// loop. Raises TooManyPagesToStamp (from `pageCount` before anything runs, or from the document
// itself), and an Error for anything else: a fax without pages or with a page it cannot stamp, a
// helper that cannot start, crashes, goes over a limit or writes something that is no PDF.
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

    // A lasting reason why no fax gets its footer ("faxes print without the footer: ..."):
    // set when the helper cannot start, cleared when it starts again. One fax's bad pages are
    // not a problem of this kind.
    std::optional<QString> problem() const;
    // Called on the event loop whenever problem() changes.
    void setProblemListener(std::function<void()> listener);

private:
    struct ProblemState {
        std::optional<QString> problem;
        std::function<void()> listener;
        void set(std::optional<QString> value);
    };

    QString _helperPath;
    StampLimits _limits;
    double _dpi;
    int _maxPages;
    // Shared with running stamps, which may outlive the stamper.
    std::shared_ptr<ProblemState> _problem = std::make_shared<ProblemState>();
};

} // namespace quorvel
