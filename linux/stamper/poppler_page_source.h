#pragma once

#include "stamp_engine.h"

#include <memory>
#include <string>

namespace poppler {
class document;
}

namespace quorvel {

// The pages of a PDF as poppler renders them, in grey. Each object loads the document
// itself (a poppler document renders on one thread at a time); the bytes are shared.
class PopplerPageSource : public PageSource {
public:
    // A page is refused before rendering when it would take more pixels than this at the
    // requested resolution (a Legal page at 200 dpi takes 4.76 million).
    static constexpr qint64 maxPagePixels = 50'000'000;

    // Throws Error when the bytes are no readable PDF or it is locked with a password.
    explicit PopplerPageSource(std::shared_ptr<const QByteArray> pdf);
    ~PopplerPageSource() override;

    int pageCount() override;
    PageImage render(int index, double dpi) override;
    std::optional<std::pair<int, int>> bandedSize(int index, double dpi) override;
    void renderBands(int index, double dpi, qint64 bandPixels, const RowSink& sink) override;

private:
    std::shared_ptr<const QByteArray> _pdf; // poppler reads these in place
    std::unique_ptr<poppler::document> _document;
    bool _heapAdvised = false; // the first render advises its thread's heap
};

// Whether poppler renders the first page of `pdf` at `dpi` without reporting any error while
// doing so (damaged or short image data, for one). Thread-safe.
bool rendersCleanly(const QByteArray& pdf, double dpi);

// Whether poppler opens the PDF file at `path` and reads every page's size and resources
// without reporting an error.
bool pdfOpensCleanly(const std::string& path);

// Sends poppler's messages to a per-thread count instead of standard error, once per process.
void countPopplerErrors();

} // namespace quorvel
