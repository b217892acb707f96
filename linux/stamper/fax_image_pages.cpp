/*
 * Decides which pages of a fax can keep their single image as it was sent, and describes how to
 * draw it on the output page. The constructor opens the PDF strictly and leaves _document null
 * when it fails. page() then checks the page's dictionary, its content, the image and the sizes in
 * turn; a failed check throws inside and comes out as nullopt. The KeptImage it returns holds
 * stream ids, not bytes: streamData() fetches those later from the same open document. qpdf's
 * warning count serves as a sign of damage in both.
 */
#include "fax_image_pages.h"

#include "pdf_number.h"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

namespace quorvel {

namespace {

using Matrix = std::array<double, 6>; // a b c d e f, as in the cm operator

// first, then second.
Matrix multiply(const Matrix& m, const Matrix& n) {
    // Points are row vectors, so m acts before n. Scaling by 2 and then moving by 10 gives an
    // offset of 10; with the arguments swapped it would be 20.
    return {m[0] * n[0] + m[1] * n[2],        m[0] * n[1] + m[1] * n[3],
            m[2] * n[0] + m[3] * n[2],        m[2] * n[1] + m[3] * n[3],
            m[4] * n[0] + m[5] * n[2] + n[4], m[4] * n[1] + m[5] * n[3] + n[5]};
}

// The transforms keep six decimals: they multiply image sizes of thousands of pixels.
std::string number(double value) {
    return pdfNumber(value, 6);
}

std::string cm(const Matrix& m) {
    std::string out;
    for (const double v : m)
        out += number(v) + " ";
    return out + "cm\n";
}

// Not a page to keep; the reason only helps debugging.
struct NotKept : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The exception ends the checks at once and is caught in page(), so code after a require() may
// rely on its condition.
void require(bool condition, const char* why) {
    if (!condition) throw NotKept(why);
}

// Object number above, generation in the low 16 bits: object 12, generation 0 is 786432.
// streamData() takes it apart the same way, so the two must change together.
long long idOf(QPDFObjectHandle object) {
    return (long long)object.getObjectID() << 16 | object.getGeneration();
}

// The content stream may only save, transform, paint one image and restore.
class OneImageContent : public QPDFObjectHandle::ParserCallbacks {
public:
    // Operands come before their operator in a content stream, so they are collected until one
    // arrives, checked against it and then dropped. An operator outside q, Q, cm and Do rejects
    // the page, even one that would draw nothing.
    void handleObject(QPDFObjectHandle object) override {
        if (!object.isOperator()) {
            require(!object.isInlineImage(), "an inline image");
            _operands.push_back(object);
            return;
        }
        const std::string op = object.getOperatorValue();
        if (op == "q") {
            // The depth limit keeps a hostile or broken stream from growing the stack without end.
            require(_operands.empty() && _stack.size() < 32, "q");
            _stack.push_back(_ctm);
        } else if (op == "Q") {
            // Restores the matrix of the matching q; a Q with nothing saved rejects the page.
            require(_operands.empty() && !_stack.empty(), "Q");
            _ctm = _stack.back();
            _stack.pop_back();
        } else if (op == "cm") {
            // After the image is painted, a cm rejects the page, while q and Q may still follow.
            require(_operands.size() == 6 && !painted, "cm");
            Matrix m;
            for (std::size_t k = 0; k < 6; ++k) {
                require(_operands[k].isNumber(), "cm operand");
                m[k] = _operands[k].getNumericValue();
                require(std::isfinite(m[k]), "cm operand");
            }
            // The new matrix goes in front: the image passes through the latest cm first, then
            // through the earlier ones.
            _ctm = multiply(m, _ctm);
        } else if (op == "Do") {
            // A second Do fails on painted, which is what holds the page to one image.
            require(_operands.size() == 1 && _operands[0].isName() && !painted, "Do");
            painted = true;
            name = _operands[0].getName();
            // Copied at the moment of painting, because a later Q puts _ctm back to an older
            // matrix.
            ctm = _ctm;
        } else {
            throw NotKept("another mark");
        }
        _operands.clear();
    }
    // An unclosed q is tolerated here; only leftover operands are not.
    void handleEOF() override { require(_operands.empty(), "operands at the end"); }

    bool painted = false;
    std::string name;
    Matrix ctm{};

private:
    std::vector<QPDFObjectHandle> _operands;
    std::vector<Matrix> _stack;
    Matrix _ctm{1, 0, 0, 1, 0, 0};
};

// Both bounds are inclusive. Callers pass bounds within int before they narrow the value.
bool isInteger(QPDFObjectHandle object, long long min, long long max) {
    return object.isInteger() && object.getIntValue() >= min && object.getIntValue() <= max;
}

// A decode parameters dictionary rebuilt from the keys the filter knows, each checked.
std::string decodeParms(QPDFObjectHandle parms, const std::string& filter, KeptImage& image) {
    long long& globals = image.globalsId;
    // A one-element array goes with a one-element /Filter array and means the same as its element.
    if (parms.isArray()) {
        require(parms.getArrayNItems() == 1, "decode parameters");
        parms = parms.getArrayItem(0);
    }
    if (parms.isNull()) return {};
    require(parms.isDictionary(), "decode parameters");
    // Needs an entry for each filter imageOf() lets through, even an empty one: the at() below
    // throws for a filter that is missing here.
    static const std::map<std::string, std::set<std::string>> integers{
        {"CCITTFaxDecode", {"/K", "/Columns", "/Rows", "/DamagedRowsBeforeError"}},
        {"FlateDecode", {"/Predictor", "/Colors", "/BitsPerComponent", "/Columns"}},
        {"DCTDecode", {"/ColorTransform"}},
        {"JBIG2Decode", {}}};
    static const std::set<std::string> booleans{"/EndOfLine", "/EncodedByteAlign", "/EndOfBlock",
                                                "/BlackIs1"};
    std::string out;
    for (const std::string& key : parms.getKeys()) {
        QPDFObjectHandle value = parms.getKey(key);
        if (filter == "JBIG2Decode" && key == "/JBIG2Globals") {
            require(value.isStream() && value.isIndirect(), "globals");
            // streamData() returns bytes still encoded, and KeptImage has no place for a filter of
            // the globals, so only plain globals can be carried over.
            require(value.getDict().getKey("/Filter").isNull(), "filtered globals");
            // Globals leave the text and travel as an id, since a reference to an object of the
            // source means nothing in another document.
            globals = idOf(value);
        } else if (integers.at(filter).count(key)) {
            require(isInteger(value, -100000, 1000000), "an integer parameter");
            const int v = int(value.getIntValue());
            out += key + " " + std::to_string(v) + " ";
            if (filter == "CCITTFaxDecode") {
                if (key == "/K") image.k = v;
                if (key == "/Columns") image.columns = v;
                if (key == "/Rows") image.rows = v;
            } else if (filter == "FlateDecode") {
                if (key == "/Predictor") image.predictor = v;
                if (key == "/Colors") image.colors = v;
                if (key == "/BitsPerComponent") image.predictorBits = v;
                if (key == "/Columns") image.predictorColumns = v;
            }
        } else if (filter == "CCITTFaxDecode" && booleans.count(key)) {
            require(value.isBool(), "a boolean parameter");
            out += key + (value.getBoolValue() ? " true " : " false ");
            if (key == "/EncodedByteAlign") image.byteAlign = value.getBoolValue();
            if (key == "/EndOfBlock") image.endOfBlock = value.getBoolValue();
        } else {
            throw NotKept("an unknown decode parameter");
        }
    }
    if (filter == "JBIG2Decode") require(globals >= 0 || out.empty(), "JBIG2 parameters");
    return out.empty() ? std::string() : "/DecodeParms << " + out + ">> ";
}

// Checks the image's dictionary and builds the entries from the values checked, so nothing of the
// source's dictionary is copied unseen. The image's encoded data is not read here.
KeptImage imageOf(QPDFObjectHandle image, long long maxPixels) {
    require(image.isStream() && image.isIndirect(), "not a stream");
    QPDFObjectHandle dict = image.getDict();
    require(dict.getKey("/Subtype").isNameAndEquals("/Image"), "not an image");
    for (const char* key : {"/SMask", "/Mask", "/SMaskInData", "/OC", "/Alternates"})
        require(!dict.hasKey(key), "a mask, or content that depends on the viewer");
    QPDFObjectHandle imageMask = dict.getKey("/ImageMask");
    require(imageMask.isNull() || (imageMask.isBool() && !imageMask.getBoolValue()), "a mask");

    KeptImage out;
    QPDFObjectHandle width = dict.getKey("/Width");
    QPDFObjectHandle height = dict.getKey("/Height");
    require(isInteger(width, 1, INT_MAX) && isInteger(height, 1, INT_MAX), "size");
    // Both factors fit in an int, so their 64-bit product cannot overflow. A fax page of 1728 x
    // 2200 has 3801600 pixels, far below the 50 million page() passes.
    require(width.getIntValue() * height.getIntValue() <= maxPixels, "too many pixels");
    out.width = int(width.getIntValue());
    out.height = int(height.getIntValue());

    QPDFObjectHandle filter = dict.getKey("/Filter");
    if (filter.isArray()) {
        require(filter.getArrayNItems() == 1, "a chain of filters");
        filter = filter.getArrayItem(0);
    }
    require(filter.isName(), "filter");
    // Drops the slash of the PDF name; it is put back where the entries are written.
    out.filter = filter.getName().substr(1);
    require(out.filter == "CCITTFaxDecode" || out.filter == "JBIG2Decode" ||
                out.filter == "DCTDecode" || out.filter == "FlateDecode",
            "another filter");

    QPDFObjectHandle space = dict.getKey("/ColorSpace");
    // Only a plain name will do: an indexed or ICC-based space is an array and leaves the page to
    // be rendered.
    require(space.isName(), "colour space");
    if (space.getName() == "/DeviceGray") {
        out.components = 1;
    } else if (space.getName() == "/DeviceRGB") {
        out.components = 3;
    } else {
        throw NotKept("another colour space");
    }
    QPDFObjectHandle bits = dict.getKey("/BitsPerComponent");
    require(isInteger(bits, 1, 8), "bits per component");
    out.bitsPerComponent = int(bits.getIntValue());
    if (out.filter == "CCITTFaxDecode" || out.filter == "JBIG2Decode")
        require(out.components == 1 && out.bitsPerComponent == 1, "a bilevel filter's image");
    else if (out.filter == "DCTDecode")
        require(out.bitsPerComponent == 8, "a JPEG's depth");
    else
        require(out.bitsPerComponent == 1 || out.bitsPerComponent == 8, "depth");

    // The filter is written as a single name even when the source had it in an array, to match the
    // single dictionary decodeParms() returns.
    out.entries = "/BitsPerComponent " + std::to_string(out.bitsPerComponent) + " /ColorSpace " +
                  space.getName() + " /Filter /" + out.filter + " " +
                  decodeParms(dict.getKey("/DecodeParms"), out.filter, out);
    QPDFObjectHandle decode = dict.getKey("/Decode");
    if (!decode.isNull()) {
        // A lower and an upper value per component: two numbers for grey, six for RGB.
        require(decode.isArray() && decode.getArrayNItems() == 2 * out.components, "decode");
        out.entries += "/Decode [";
        for (QPDFObjectHandle v : decode.getArrayAsVector()) {
            require(v.isNumber() && std::isfinite(v.getNumericValue()), "decode");
            out.entries += " " + number(v.getNumericValue());
        }
        out.entries += " ] ";
    }
    out.id = idOf(image);
    return out;
}

// The rectangle as poppler takes it: normalised, and the crop box inside the media box.
QPDFObjectHandle::Rectangle normalised(QPDFObjectHandle box) {
    // PDF allows any two opposite corners: [612 792 0 0] becomes 0 0 612 792.
    require(box.isRectangle(), "box");
    const auto r = box.getArrayAsRectangle();
    return {std::min(r.llx, r.urx), std::min(r.lly, r.ury), std::max(r.llx, r.urx),
            std::max(r.lly, r.ury)};
}

// The shown page's frame: from the crop box's user space to an upright page with its lower
// left corner at the origin, turned clockwise by `rotate` as viewers show it.
Matrix upright(const QPDFObjectHandle::Rectangle& c, int rotate) {
    // For 90 and a box of 0 0 612 792, the lower left corner goes to (0, 612), the upper left of a
    // page 792 wide and 612 high. The caller has brought `rotate` to 0, 90, 180 or 270.
    switch (rotate) {
    case 90:
        return {0, -1, 1, 0, -c.lly, c.urx};
    case 180:
        return {-1, 0, 0, -1, c.urx, c.ury};
    case 270:
        return {0, 1, -1, 0, c.ury, -c.llx};
    default:
        return {1, 0, 0, 1, -c.llx, -c.lly};
    }
}

// Page limits of the render path, so that a page it would refuse is refused there.
constexpr double bandHeight = 16;
constexpr double minPageSide = 3;
constexpr double maxPageSide = 14400;
// Limits both the source image's own pixels and the page's pixels at the requested resolution.
constexpr long long maxPagePixels = 50'000'000;

} // namespace

// The page handles point into `pdf`; declared after it, they are destroyed first.
struct FaxImagePages::Document {
    QPDF pdf;
    std::vector<QPDFObjectHandle> pages;
};

// Does not throw for a fax qpdf cannot read: page() then returns nullopt for any index, and
// streamData() throws.
FaxImagePages::FaxImagePages(std::shared_ptr<const QByteArray> pdf)
    : _pdf(std::move(pdf)) {
    try {
        auto document = std::make_unique<Document>();
        // Keeps warnings off the console; they are still counted, and the checks below and in
        // page() depend on that.
        document->pdf.setSuppressWarnings(true);
        // A fax whose structure needs repair is rendered: poppler repairs it its own way.
        document->pdf.setAttemptRecovery(false);
        // qpdf reads from this memory without copying it, also later when objects are resolved.
        // _pdf holds the bytes for that reason and is declared before _document so as to outlive
        // it.
        document->pdf.processMemoryFile("fax", _pdf->constData(), std::size_t(_pdf->size()));
        if (document->pdf.isEncrypted() || document->pdf.anyWarnings()) return;
        document->pages = document->pdf.getAllPages();
        // Assigned last, so an exception on the way leaves the pointer null.
        _document = std::move(document);
    } catch (const std::exception&) {
    }
}

FaxImagePages::~FaxImagePages() = default;

std::optional<KeptPage> FaxImagePages::page(int index, double dpi) const {
    if (!_document || index < 0 || index >= int(_document->pages.size())) return std::nullopt;
    QPDF& pdf = _document->pdf;
    // qpdf reads objects only when they are asked for, so damage may first show during this call.
    // The count is for the whole document and never falls, so the comparison at the end looks for
    // new warnings only.
    const std::size_t warnings = pdf.numWarnings();
    try {
        QPDFObjectHandle page = _document->pages[std::size_t(index)];
        QPDFPageObjectHelper helper(page);
        require(!page.hasKey("/Group"), "a transparency group");
        require(!page.hasKey("/UserUnit"), "a user unit");
        QPDFObjectHandle annots = page.getKey("/Annots");
        require(annots.isNull() || (annots.isArray() && annots.getArrayNItems() == 0),
                "annotations");

        // Known before the content is parsed: a page of text has no image to paint.
        QPDFObjectHandle resources = helper.getAttribute("/Resources", false);
        require(resources.isDictionary(), "resources");
        QPDFObjectHandle xobjects = resources.getKey("/XObject");
        require(xobjects.isDictionary(), "XObjects");
        // A cheap first test: it proves that an image is listed, not that the content paints it.
        bool anImage = false;
        for (const std::string& key : xobjects.getKeys()) {
            QPDFObjectHandle xobject = xobjects.getKey(key);
            anImage = anImage || (xobject.isStream() &&
                                  xobject.getDict().getKey("/Subtype").isNameAndEquals("/Image"));
        }
        require(anImage, "no image");

        OneImageContent content;
        helper.parseContents(&content);
        require(content.painted, "no image");
        // A name missing from the resources gives a null object and a form XObject has another
        // subtype; imageOf() rejects both.
        KeptImage image = imageOf(xobjects.getKey(content.name), maxPagePixels);

        // The page as the render path makes it: the crop box inside the media box, turned.
        const auto media = normalised(helper.getMediaBox());
        auto crop = normalised(helper.getCropBox());
        // The overlap of the two boxes: a crop box from -10 to 600 in a media box from 0 to 612
        // counts from 0 to 600. Boxes that do not meet come out inverted and fail the next check.
        crop = {std::max(crop.llx, media.llx), std::max(crop.lly, media.lly),
                std::min(crop.urx, media.urx), std::min(crop.ury, media.ury)};
        require(crop.urx > crop.llx && crop.ury > crop.lly, "an empty crop box");
        // Rotation may be inherited from a parent node of the page tree, so the page's own
        // dictionary is not enough.
        QPDFObjectHandle rotateKey = helper.getAttribute("/Rotate", false);
        long long rotate = rotateKey.isInteger() ? rotateKey.getIntValue() : 0;
        require(rotate % 90 == 0, "rotation");
        // C++ keeps the sign of a remainder, hence the added 360: -90 becomes 270, and 450 becomes
        // 90.
        rotate = ((rotate % 360) + 360) % 360;
        const bool turned = rotate == 90 || rotate == 270;
        const double shownWidth = turned ? crop.ury - crop.lly : crop.urx - crop.llx;
        const double shownHeight = turned ? crop.urx - crop.llx : crop.ury - crop.lly;
        // Rendered, a page measures whole pixels.
        const double pixelWidth = std::floor(shownWidth * dpi / 72 + 0.5);
        const double pixelHeight = std::floor(shownHeight * dpi / 72 + 0.5);
        // Comes before the divisions by `dpi`: a zero or negative resolution gives no positive
        // pixel count and ends here.
        require(pixelWidth >= 1 && pixelHeight >= 1 &&
                    pixelWidth * pixelHeight <= double(maxPagePixels),
                "page pixels");
        KeptPage out;
        // Back from whole pixels to points: 595 points at 200 dpi are 1652.8 pixels, rounded to
        // 1653, so the page becomes 595.08 points wide.
        out.width = pixelWidth * 72 / dpi;
        out.height = pixelHeight * 72 / dpi;
        require(out.height > bandHeight && out.width >= minPageSide && out.width <= maxPageSide &&
                    out.height <= maxPageSide,
                "page size");

        // Turns the crop box upright and then stretches it slightly to the rounded size, in the
        // example by 595.08 / 595, so that it fills the page exactly.
        const Matrix frame = multiply(upright(crop, int(rotate)), {out.width / shownWidth, 0, 0,
                                                                   out.height / shownHeight, 0, 0});
        // The determinant is the area in square points that the image's unit square covers; near
        // zero, the image has collapsed to a line or a point.
        const Matrix placed = multiply(content.ctm, frame);
        require(std::abs(placed[0] * placed[3] - placed[1] * placed[2]) > 1e-6, "a flat image");
        // The clip comes first because it is in page coordinates. Of the two cm operators the
        // later one acts first on the image, so the source's own transform is written last.
        out.placement = "0 0 " + number(out.width) + " " + number(out.height) + " re W n\n" +
                        cm(frame) + cm(content.ctm);
        out.image = std::move(image);
        // Placed after the last read of the document, so that it covers everything the page was
        // judged by.
        require(pdf.numWarnings() == warnings, "warnings");
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string FaxImagePages::streamData(long long id) const {
    if (!_document) throw std::runtime_error("no document");
    // Undoes the packing of idOf().
    QPDFObjectHandle stream = _document->pdf.getObjectByID(int(id >> 16), int(id & 0xFFFF));
    if (!stream.isStream()) throw std::runtime_error("not a stream");
    const std::size_t warnings = _document->pdf.numWarnings();
    // Raw means still encoded by the stream's filter, which is what KeptImage's entries describe.
    const std::shared_ptr<Buffer> data = stream.getRawStreamData();
    if (_document->pdf.numWarnings() != warnings) throw std::runtime_error("the stream is damaged");
    return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
}

} // namespace quorvel
