/*
 * Writes a PDF with one image per page, plus the page's own operators drawn over or around it. The
 * document is first built in memory with empty image streams, and their bytes are asked of the
 * reader only while the file is being written, so the images need not all be in memory together.
 * Streams must therefore be registered with the provider before the write, and the reader must
 * stay usable until it ends. Pages that name the same reader index share one stream object.
 */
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

// Hands qpdf each image's bytes when it writes that image.
class StreamProvider : public QPDFObjectHandle::StreamDataProvider {
public:
    explicit StreamProvider(const StreamReader& read)
        : _read(read) {}

    // Ties an object of the output to the reader's index, which may be an image or a globals
    // stream.
    void add(QPDFObjGen object, int page) { _pages[object] = page; }

    // The reader may deliver a stream in several pieces. The finish() after them is required by
    // qpdf, which otherwise does not know that the data is complete.
    void provideStreamData(QPDFObjGen const& object, Pipeline* pipeline) override {
        _read(_pages.at(object), [pipeline](const unsigned char* data, std::size_t size) {
            pipeline->write(data, size);
        });
        pipeline->finish();
    }

private:
    // A reference, not a copy: it holds because writeImagePdf() finishes writing before it
    // returns.
    const StreamReader& _read;
    std::map<QPDFObjGen, int> _pages;
};

} // namespace

void writeImagePdf(const std::vector<ImagePage>& pages, const StreamReader& read, std::FILE* out) {
    QPDF pdf;
    pdf.emptyPDF();
    // One indirect object, so that the pages refer to the same font instead of repeating it.
    QPDFObjectHandle font = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
    auto provider = std::make_shared<StreamProvider>(read);
    std::map<int, QPDFObjectHandle> streams;
    // A stream of the reader as an object of the document, made once.
    const auto streamOf = [&](int index, const std::string& dict,
                              const std::string& filter) -> QPDFObjectHandle {
        auto it = streams.find(index);
        // On a repeated index the dictionary and filter passed in are ignored and the first stream
        // is returned.
        if (it != streams.end()) return it->second;
        QPDFObjectHandle stream = pdf.newStream();
        stream.replaceDict(QPDFObjectHandle::parse(dict));
        stream.replaceStreamData(provider,
                                 filter.empty() ? QPDFObjectHandle::newNull()
                                                : QPDFObjectHandle::newName(filter),
                                 QPDFObjectHandle::newNull());
        provider->add(stream.getObjGen(), index);
        return streams.emplace(index, stream).first->second;
    };
    for (const ImagePage& page : pages) {
        const std::string size = " /Width " + std::to_string(page.pixelWidth) + " /Height " +
                                 std::to_string(page.pixelHeight);
        QPDFObjectHandle image;
        // Empty entries mean a page encoded as an 8-bit grey JPEG; otherwise they describe an
        // image kept from the source.
        if (page.entries.empty()) {
            image = streamOf(page.image,
                             "<< /Type /XObject /Subtype /Image /ColorSpace /DeviceGray "
                             "/BitsPerComponent 8" +
                                 size + " >>",
                             "/DCTDecode");
        } else {
            QPDFObjectHandle dict = QPDFObjectHandle::parse("<< /Type /XObject /Subtype /Image " +
                                                            page.entries + size + " >>");
            // The filter and its parameters stay as the source had them: the bytes are its.
            QPDFObjectHandle filter = dict.getKey("/Filter");
            QPDFObjectHandle parms = dict.getKey("/DecodeParms");
            if (page.globals >= 0) {
                // A JBIG2 image may have no other parameters, so the dictionary that carries the
                // globals is made when needed.
                if (!parms.isDictionary()) parms = QPDFObjectHandle::newDictionary();
                parms.replaceKey("/JBIG2Globals", streamOf(page.globals, "<< >>", ""));
            }
            // Made with an empty dictionary, which is replaced below.
            image = streamOf(page.image, "<< >>", "");
            dict.removeKey("/Filter");
            dict.removeKey("/DecodeParms");
            image.replaceDict(dict);
            // Has to follow replaceDict(): this call writes the filter and parameters into the
            // stream's dictionary, and the replacement would drop them.
            image.replaceStreamData(provider, filter, parms);
        }

        QPDFObjectHandle fonts = QPDFObjectHandle::newDictionary();
        fonts.replaceKey("/F1", font);
        QPDFObjectHandle images = QPDFObjectHandle::newDictionary();
        // The page's content must use these names, /F1 for the font and /Im1 for the image.
        images.replaceKey("/Im1", image);
        QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
        resources.replaceKey("/Font", fonts);
        resources.replaceKey("/XObject", images);
        QPDFObjectHandle dict = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 " +
                                                        page.width + " " + page.height + "] >>");
        dict.replaceKey("/Resources", resources);
        dict.replaceKey("/Contents", pdf.newStream(page.content));
        // False appends the page at the end, which keeps the order of `pages`.
        pdf.addPage(pdf.makeIndirectObject(dict), false);
    }

    QPDFWriter writer(pdf);
    // False leaves `out` open; closing it is up to the caller.
    writer.setOutputFile("stamped PDF", out, false);
    // The images go in as they are, and the few operators of each page stay readable.
    writer.setCompressStreams(false);
    // Needed besides the line above: with compression off, qpdf would otherwise decode Flate
    // images and write them expanded.
    writer.setDecodeLevel(qpdf_dl_none);
    // The same pages give the same bytes.
    writer.setDeterministicID(true);
    writer.write();
    // Buffered output may fail only when it is flushed, for instance on a full disk.
    if (std::fflush(out) != 0 || std::ferror(out))
        throw std::runtime_error("the output could not be written");
}

} // namespace quorvel
