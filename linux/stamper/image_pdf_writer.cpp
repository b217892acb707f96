#include "image_pdf_writer.h"

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <map>
#include <memory>
#include <stdexcept>

namespace quorvel {

namespace {

// Hands qpdf each page's JPEG when it writes that image.
class JpegProvider : public QPDFObjectHandle::StreamDataProvider {
public:
    explicit JpegProvider(const JpegReader& read)
        : _read(read) {}

    void add(QPDFObjGen object, int page) { _pages[object] = page; }

    void provideStreamData(QPDFObjGen const& object, Pipeline* pipeline) override {
        _read(_pages.at(object), [pipeline](const unsigned char* data, std::size_t size) {
            pipeline->write(data, size);
        });
        pipeline->finish();
    }

private:
    const JpegReader& _read;
    std::map<QPDFObjGen, int> _pages;
};

} // namespace

void writeImagePdf(const std::vector<ImagePage>& pages, const JpegReader& jpeg, std::FILE* out) {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFObjectHandle font = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
    auto provider = std::make_shared<JpegProvider>(jpeg);
    for (std::size_t k = 0; k < pages.size(); ++k) {
        const ImagePage& page = pages[k];
        QPDFObjectHandle image = pdf.newStream();
        QPDFObjectHandle imageDict = QPDFObjectHandle::parse(
            "<< /Type /XObject /Subtype /Image /ColorSpace /DeviceGray /BitsPerComponent 8 >>");
        imageDict.replaceKey("/Width", QPDFObjectHandle::newInteger(page.pixelWidth));
        imageDict.replaceKey("/Height", QPDFObjectHandle::newInteger(page.pixelHeight));
        image.replaceDict(imageDict);
        image.replaceStreamData(provider, QPDFObjectHandle::newName("/DCTDecode"),
                                QPDFObjectHandle::newNull());
        provider->add(image.getObjGen(), int(k));

        QPDFObjectHandle fonts = QPDFObjectHandle::newDictionary();
        fonts.replaceKey("/F1", font);
        QPDFObjectHandle images = QPDFObjectHandle::newDictionary();
        images.replaceKey("/Im1", image);
        QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
        resources.replaceKey("/Font", fonts);
        resources.replaceKey("/XObject", images);
        QPDFObjectHandle dict = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 " +
                                                        page.width + " " + page.height + "] >>");
        dict.replaceKey("/Resources", resources);
        dict.replaceKey("/Contents", pdf.newStream(page.content));
        pdf.addPage(pdf.makeIndirectObject(dict), false);
    }

    QPDFWriter writer(pdf);
    writer.setOutputFile("stamped PDF", out, false);
    // The JPEGs go in as they are, and the few operators of each page stay readable.
    writer.setCompressStreams(false);
    writer.setDecodeLevel(qpdf_dl_none);
    // The same pages give the same bytes.
    writer.setDeterministicID(true);
    writer.write();
    if (std::fflush(out) != 0 || std::ferror(out))
        throw std::runtime_error("the output could not be written");
}

} // namespace quorvel
