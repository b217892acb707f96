// Whether a page's own image can be trusted as it is: a complete decode without complaint
// (CCITT by libtiff, Flate by zlib, JPEG by libjpeg), or, for JBIG2 and whatever those do
// not take, a structure within the declared size and a clean render by poppler of the page
// as the output draws it.

#include "poppler_page_source.h"
#include "stamp_engine.h"

#include <jpeglib.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace quorvel {

namespace {

std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
           std::uint32_t(p[3]);
}

// Walks the segment headers of an embedded JBIG2 stream. The page must be the size the image
// declares (the decoder allocates what the page information says, however large), and every
// region must lie inside it.
bool jbig2Sane(const QByteArray& bytes, bool globals, int width, int height) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    const std::size_t size = std::size_t(bytes.size());
    bool pageSeen = false;
    for (std::size_t pos = 0; pos < size;) {
        if (size - pos < 6) return false;
        const std::uint32_t number = be32(data + pos);
        const unsigned flags = data[pos + 4];
        const unsigned type = flags & 0x3F;
        const unsigned referred = data[pos + 5] >> 5;
        if (referred > 4) return false; // the long form: not from any fax encoder
        pos += 6;
        const std::size_t referSize = number <= 256 ? 1 : number <= 65536 ? 2 : 4;
        pos += referred * referSize + ((flags & 0x40) ? 4 : 1);
        if (pos + 4 > size) return false;
        const std::uint32_t length = be32(data + pos);
        pos += 4;
        if (length > size - pos) return false; // also the unknown length, 0xFFFFFFFF
        const unsigned char* segment = data + pos;
        switch (type) {
        case 48: // page information
            if (globals || pageSeen || length < 19) return false;
            if (be32(segment) != std::uint32_t(width) || be32(segment + 4) != std::uint32_t(height))
                return false;
            pageSeen = true;
            break;
        case 4:
        case 6:
        case 7:
        case 20:
        case 22:
        case 23: // text, halftone regions
        case 36:
        case 38:
        case 39:
        case 40:
        case 42:
        case 43: { // generic, refinement regions
            if (!pageSeen || length < 17) return false;
            const std::uint64_t w = be32(segment), h = be32(segment + 4);
            const std::uint64_t x = be32(segment + 8), y = be32(segment + 12);
            if (x + w > std::uint64_t(width) || y + h > std::uint64_t(height)) return false;
            break;
        }
        case 0:
        case 16:
        case 50:
        case 52:
        case 53:
        case 62: // dictionaries, tables, comments
            break;
        default:
            return false;
        }
        pos += length;
    }
    return globals || pageSeen;
}

struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    int warnings = 0;
};

void jpegFailed(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}

void jpegMessage(j_common_ptr info, int level) {
    if (level < 0) ++reinterpret_cast<JpegErrors*>(info->err)->warnings;
}

void jpegQuiet(j_common_ptr) {}

// Decodes every scan line (at an eighth of the size: the entropy decoding, where damage
// shows, is the whole of it) and wants no warning.
bool jpegDecodes(const QByteArray& bytes, const KeptImage& image) {
    // Progressive JPEGs hold every coefficient of the image in memory while decoding.
    constexpr std::uint64_t maxCoefficientBytes = std::uint64_t(64) << 20;
    jpeg_decompress_struct info{};
    JpegErrors errors;
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jpegFailed;
    errors.manager.emit_message = jpegMessage;
    errors.manager.output_message = jpegQuiet;
    std::vector<unsigned char> row;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.constData()),
                 static_cast<unsigned long>(bytes.size()));
    bool ok = jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK &&
              info.image_width == JDIMENSION(image.width) &&
              info.image_height == JDIMENSION(image.height) &&
              info.num_components == image.components &&
              (!info.progressive_mode || std::uint64_t(image.width) * std::uint64_t(image.height) *
                                                 std::uint64_t(image.components) * 2 <=
                                             maxCoefficientBytes);
    if (ok) {
        info.scale_num = 1;
        info.scale_denom = 8;
        info.dct_method = JDCT_IFAST;
        jpeg_start_decompress(&info);
        row.resize(std::size_t(info.output_width) * std::size_t(info.output_components));
        JSAMPROW rows[1] = {row.data()};
        while (info.output_scanline < info.output_height)
            jpeg_read_scanlines(&info, rows, 1);
        jpeg_finish_decompress(&info);
        ok = errors.warnings == 0;
    }
    jpeg_destroy_decompress(&info);
    return ok;
}

// --- CCITT, decoded by libtiff from a TIFF made around the data ---------------------------

struct MemoryTiff {
    QByteArray bytes;
    toff_t position = 0;

    static tmsize_t read(thandle_t handle, void* buffer, tmsize_t size) {
        auto* self = static_cast<MemoryTiff*>(handle);
        const tmsize_t n =
            std::min<tmsize_t>(size, tmsize_t(self->bytes.size()) - tmsize_t(self->position));
        if (n <= 0) return 0;
        std::memcpy(buffer, self->bytes.constData() + self->position, std::size_t(n));
        self->position += toff_t(n);
        return n;
    }
    static tmsize_t write(thandle_t, void*, tmsize_t) { return -1; }
    static toff_t seek(thandle_t handle, toff_t offset, int whence) {
        auto* self = static_cast<MemoryTiff*>(handle);
        const toff_t base = whence == SEEK_CUR   ? self->position
                            : whence == SEEK_END ? toff_t(self->bytes.size())
                                                 : 0;
        self->position = base + offset;
        return self->position;
    }
    static int close(thandle_t) { return 0; }
    static toff_t size(thandle_t handle) {
        return toff_t(static_cast<MemoryTiff*>(handle)->bytes.size());
    }
    static int map(thandle_t, void**, toff_t*) { return 0; }
    static void unmap(thandle_t, void*, toff_t) {}
};

int countTiffMessage(TIFF*, void* count, const char*, const char*, va_list) {
    ++*static_cast<int*>(count);
    return 1;
}

void putEntry(QByteArray& ifd, std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
    const unsigned char entry[12] = {std::uint8_t(tag),
                                     std::uint8_t(tag >> 8),
                                     std::uint8_t(type),
                                     std::uint8_t(type >> 8),
                                     1,
                                     0,
                                     0,
                                     0,
                                     std::uint8_t(value),
                                     std::uint8_t(value >> 8),
                                     std::uint8_t(value >> 16),
                                     std::uint8_t(value >> 24)};
    ifd.append(reinterpret_cast<const char*>(entry), 12);
}

// Whether libtiff decodes every row without a complaint. nullopt when libtiff does not take
// these parameters as they are (poppler then judges).
std::optional<bool> ccittDecodes(const QByteArray& data, const KeptImage& image) {
    const int rows = image.rows > 0 ? image.rows : image.height;
    if (image.columns != image.width || rows != image.height) return std::nullopt;
    std::uint16_t compression = COMPRESSION_CCITTFAX3;
    std::uint32_t options = 0;
    if (image.k < 0) {
        if (image.byteAlign) return std::nullopt;
        compression = COMPRESSION_CCITTFAX4;
    } else {
        if (image.k > 0) options |= GROUP3OPT_2DENCODING;
        if (image.byteAlign) options |= GROUP3OPT_FILLBITS;
    }
    constexpr std::uint16_t shortType = 3, longType = 4;
    const int entries = compression == COMPRESSION_CCITTFAX3 ? 10 : 9;
    const std::uint32_t dataOffset = 8 + 2 + 12 * std::uint32_t(entries) + 4;
    QByteArray tiff("II*\0\x08\0\0\0", 8);
    tiff.append(char(entries)).append('\0');
    putEntry(tiff, TIFFTAG_IMAGEWIDTH, longType, std::uint32_t(image.width));
    putEntry(tiff, TIFFTAG_IMAGELENGTH, longType, std::uint32_t(image.height));
    putEntry(tiff, TIFFTAG_BITSPERSAMPLE, shortType, 1);
    putEntry(tiff, TIFFTAG_COMPRESSION, shortType, compression);
    putEntry(tiff, TIFFTAG_PHOTOMETRIC, shortType, PHOTOMETRIC_MINISWHITE);
    putEntry(tiff, TIFFTAG_STRIPOFFSETS, longType, dataOffset);
    putEntry(tiff, TIFFTAG_SAMPLESPERPIXEL, shortType, 1);
    putEntry(tiff, TIFFTAG_ROWSPERSTRIP, longType, std::uint32_t(image.height));
    putEntry(tiff, TIFFTAG_STRIPBYTECOUNTS, longType, std::uint32_t(data.size()));
    if (compression == COMPRESSION_CCITTFAX3)
        putEntry(tiff, TIFFTAG_GROUP3OPTIONS, longType, options);
    tiff.append(4, '\0');
    MemoryTiff file{tiff + data};

    int complaints = 0;
    TIFFOpenOptions* openOptions = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(openOptions, countTiffMessage, &complaints);
    TIFFOpenOptionsSetWarningHandlerExtR(openOptions, countTiffMessage, &complaints);
    TIFF* decoder = TIFFClientOpenExt("fax", "rm", &file, MemoryTiff::read, MemoryTiff::write,
                                      MemoryTiff::seek, MemoryTiff::close, MemoryTiff::size,
                                      MemoryTiff::map, MemoryTiff::unmap, openOptions);
    TIFFOpenOptionsFree(openOptions);
    if (!decoder) return std::nullopt;
    std::vector<unsigned char> row(std::size_t(TIFFScanlineSize(decoder)));
    bool ok = !row.empty();
    for (int y = 0; ok && y < image.height; ++y)
        ok = TIFFReadScanline(decoder, row.data(), std::uint32_t(y), 0) == 1;
    TIFFClose(decoder);
    if (ok && complaints == 0) return true;
    return std::nullopt;
}

// --- Flate, inflated and counted -----------------------------------------------------------

// Whether the data inflates to exactly the rows the image needs (with a predictor's tag
// byte), no more, no less. nullopt for predictor parameters that do not match the image.
std::optional<bool> flateDecodes(const QByteArray& data, const KeptImage& image) {
    qint64 rowBytes = (qint64(image.width) * image.components * image.bitsPerComponent + 7) / 8;
    if (image.predictor > 1) {
        if (image.colors != image.components || image.predictorBits != image.bitsPerComponent ||
            image.predictorColumns != image.width)
            return std::nullopt;
        if (image.predictor >= 10)
            ++rowBytes;
        else if (image.predictor != 2)
            return false;
    }
    const qint64 expected = rowBytes * image.height;
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return false;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = uInt(data.size());
    std::vector<Bytef> buffer(64 * 1024);
    qint64 total = 0;
    int rc = Z_OK;
    while (rc == Z_OK && total <= expected) {
        stream.next_out = buffer.data();
        stream.avail_out = uInt(buffer.size());
        rc = inflate(&stream, Z_NO_FLUSH);
        total += qint64(buffer.size() - stream.avail_out);
    }
    inflateEnd(&stream);
    return rc == Z_STREAM_END && total == expected;
}

// A one-page PDF that draws the image as the stamped page does.
QByteArray checkDocument(const KeptPage& page, const QByteArray& data, const QByteArray& globals) {
    const QByteArray size =
        QByteArray::number(page.width, 'f', 4) + " " + QByteArray::number(page.height, 'f', 4);
    std::vector<QByteArray> objects{
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + size +
            "] /Contents 4 0 R /Resources << /XObject << /Im1 5 0 R >> >> >>"};
    const QByteArray content = "q\n" + QByteArray::fromStdString(page.placement) + "/Im1 Do\nQ\n";
    objects.push_back("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" +
                      content + "\nendstream");
    objects.push_back(
        "<< /Type /XObject /Subtype /Image /Width " + QByteArray::number(page.image.width) +
        " /Height " + QByteArray::number(page.image.height) + " " +
        QByteArray::fromStdString(page.image.entries) +
        (page.image.globalsId >= 0 ? "/DecodeParms << /JBIG2Globals 6 0 R >> " : "") + "/Length " +
        QByteArray::number(data.size()) + " >>\nstream\n" + data + "\nendstream");
    if (page.image.globalsId >= 0)
        objects.push_back("<< /Length " + QByteArray::number(globals.size()) + " >>\nstream\n" +
                          globals + "\nendstream");
    QByteArray pdf = "%PDF-1.5\n";
    std::vector<qsizetype> offsets;
    for (std::size_t k = 0; k < objects.size(); ++k) {
        offsets.push_back(pdf.size());
        pdf += QByteArray::number(qulonglong(k + 1)) + " 0 obj\n" + objects[k] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    pdf +=
        "xref\n0 " + QByteArray::number(qulonglong(objects.size() + 1)) + "\n0000000000 65535 f \n";
    for (const qsizetype offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(qulonglong(objects.size() + 1)) +
           " /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

} // namespace

bool keptImageDecodes(const KeptPage& page, const QByteArray& data, const QByteArray& globals) {
    const KeptImage& image = page.image;
    // The common cases are decoded directly, in a few milliseconds; a render through poppler
    // spends most of its time drawing the image, not decoding it.
    if (image.filter == "CCITTFaxDecode")
        if (const std::optional<bool> decodes = ccittDecodes(data, image)) return *decodes;
    if (image.filter == "FlateDecode")
        if (const std::optional<bool> decodes = flateDecodes(data, image)) return *decodes;
    if (image.filter == "JBIG2Decode" &&
        (!jbig2Sane(data, false, image.width, image.height) ||
         (image.globalsId >= 0 && !jbig2Sane(globals, true, image.width, image.height))))
        return false;
    if (image.filter == "DCTDecode") return jpegDecodes(data, image);
    // A few pixels an inch: the decoder still reads every row of the image.
    return rendersCleanly(checkDocument(page, data, globals), 9);
}

} // namespace quorvel
