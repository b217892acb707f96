#pragma once

#include "common/clock.h"
#include "common/error.h"
#include "printing/page_rasterizer.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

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

// Renders every page of a fax to a grey JPEG and writes a new PDF of those images with a
// one-line footer (sender, time received, page N of M) in a 16-point band at the bottom.
// Holds the rasterizer without owning it. Runs on the event loop; the JPEG encoding and
// the PDF writing run on a worker thread. Raises TooManyPagesToStamp, an Error for a fax
// without pages or with a page it cannot stamp, or whatever the rasterizer raises.
class PageStamper {
public:
    explicit PageStamper(PageRasterizer& rasterizer, double dpi = 200, int maxPages = 100);
    virtual ~PageStamper() = default;

    PageRasterizer& rasterizer() const noexcept { return _rasterizer; }
    double dpi() const noexcept { return _dpi; }
    int maxPages() const noexcept { return _maxPages; }

    virtual QCoro::Task<QByteArray> stamp(QByteArray pdf, std::optional<int> pageCount,
                                          std::optional<QString> fromNumber,
                                          std::optional<Instant> receivedAt);

private:
    PageRasterizer& _rasterizer;
    double _dpi;
    int _maxPages;
};

// Grey JPEG (one channel, quality 85) of a page; transparent areas come out white.
// Throws Error when the image is malformed or the encoder fails.
QByteArray encodePageJpeg(const PageImage& page);

// "From +1 (212) 555-0100 · Received Mar 5, 2025 3:07 PM · Page 1 of 2"
QString footerText(const std::optional<QString>& fromNumber, int page, int total,
                   std::optional<Instant> receivedAt);

// Local time as "Mar 5, 2025 3:07 PM", the same in every process locale.
QString formatReceivedTime(Instant at);

// North American numbers as "+1 (212) 555-0100", others as "+" and their digits;
// absent when the text holds no digit.
std::optional<QString> formatFaxNumber(const std::optional<QString>& number);

} // namespace quorvel
