#pragma once

// Kept free of Qt's C++20 parts and of qpdf: the implementation is built as C++17 (see
// CMakeLists.txt), the engine includes this header as C++20.

#include <QByteArray>

#include <memory>
#include <optional>
#include <string>

namespace quorvel {

// The image of a page that is kept as the fax sent it.
struct KeptImage {
    int width = 0; // pixels, as the image declares them
    int height = 0;
    int components = 1; // 1 grey, 3 RGB
    int bitsPerComponent = 1;
    // "CCITTFaxDecode", "JBIG2Decode", "DCTDecode" or "FlateDecode"
    std::string filter;
    // The image dictionary's entries other than /Width, /Height, /Length and /JBIG2Globals,
    // as PDF text made from checked values only.
    std::string entries;
    // The source's image stream and JBIG2 globals stream (-1: none), so that pages sharing
    // an image share it in the output too.
    long long id = -1;
    long long globalsId = -1;
    // The decode parameters the checks need (PDF's defaults where the source has none).
    int k = 0;                // CCITT: < 0 G4, 0 G3 one-dimensional, > 0 G3 two-dimensional
    int columns = 1728;       // CCITT
    int rows = 0;             // CCITT, 0 for the image's height
    bool byteAlign = false;   // CCITT
    bool endOfBlock = true;   // CCITT
    int predictor = 1;        // Flate
    int colors = 1;           // Flate, with a predictor
    int predictorBits = 8;    // Flate, with a predictor
    int predictorColumns = 1; // Flate, with a predictor
};

// A page that paints one image and nothing else.
struct KeptPage {
    double width = 0; // the page's size in points, as the render path would make it
    double height = 0;
    // Operators that draw /Im1 as the source page shows it, in the page's upright frame of
    // width x height points with the origin at its lower left: a clip to that frame and the
    // transforms (crop box, rotation, the source's own).
    std::string placement;
    KeptImage image;
};

// Finds the pages of a fax that can keep their image. Anything unusual about a page (a
// second mark, a soft mask, a transparency group, annotations, an unknown filter or colour
// space, a damaged structure) leaves it to the render path.
class ImagePages {
public:
    virtual ~ImagePages() = default;
    // Page `index` (zero-based) when it can be kept; its size comes from `dpi` as a rendered
    // page's does. Never throws.
    virtual std::optional<KeptPage> page(int index, double dpi) const = 0;
    // The encoded bytes of stream `id` (a KeptImage's id or globalsId) as the source holds
    // them. Throws std::exception when it cannot.
    virtual std::string streamData(long long id) const = 0;
};

// ImagePages of a PDF, read with qpdf. Used from one thread.
class FaxImagePages : public ImagePages {
public:
    explicit FaxImagePages(std::shared_ptr<const QByteArray> pdf);
    ~FaxImagePages() override;

    std::optional<KeptPage> page(int index, double dpi) const override;
    std::string streamData(long long id) const override;

private:
    struct Document;
    std::shared_ptr<const QByteArray> _pdf;
    std::unique_ptr<Document> _document; // null when qpdf cannot read the fax cleanly
};

} // namespace quorvel
