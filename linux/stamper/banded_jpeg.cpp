/*
 * Encodes a grey page to JPEG in bands, so that the whole image need not be in memory at once. The
 * constructor starts the compressor, add() feeds it rows from the top down, and finish() closes
 * the JPEG and hands over its bytes. Those bytes gather in Destination, which libjpeg calls back
 * when it needs room. A libjpeg error jumps back into the method that was running, which turns it
 * into an Error.
 */
#include "stamp_engine.h"

#include <jpeglib.h>

#include <csetjmp>
#include <utility>

namespace quorvel {

namespace {

// The manager has to stay the first member: libjpeg hands back only a pointer to it, which
// failed() casts to the whole struct.
struct Errors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg's error_exit must not return. The jump lands at the latest setjmp, so add() and finish()
// set their own: the constructor's frame is gone by then.
void failed(j_common_ptr info) {
    std::longjmp(reinterpret_cast<Errors*>(info->err)->jump, 1);
}

void quiet(j_common_ptr) {}

// The JPEG grows in a QByteArray: libjpeg's own memory destination hands its buffer over
// only when the JPEG is finished, and frees it behind our back while it grows.
struct Destination {
    jpeg_destination_mgr manager;
    QByteArray bytes;
    static constexpr qsizetype chunk = 64 * 1024;

    static void init(j_compress_ptr info) {
        auto* self = reinterpret_cast<Destination*>(info->dest);
        self->bytes.resize(chunk);
        self->manager.next_output_byte = reinterpret_cast<JOCTET*>(self->bytes.data());
        self->manager.free_in_buffer = std::size_t(chunk);
    }
    // Called when the buffer is full, so its whole size counts as used: 65536 bytes become 131072
    // and writing goes on at offset 65536. The resize may move the bytes, hence the new pointer.
    static boolean grow(j_compress_ptr info) {
        auto* self = reinterpret_cast<Destination*>(info->dest);
        const qsizetype used = self->bytes.size();
        self->bytes.resize(used + chunk);
        self->manager.next_output_byte = reinterpret_cast<JOCTET*>(self->bytes.data() + used);
        self->manager.free_in_buffer = std::size_t(chunk);
        return TRUE;
    }
    // Cuts the unused tail: 131072 bytes with 31072 free leave a JPEG of 100000.
    static void term(j_compress_ptr info) {
        auto* self = reinterpret_cast<Destination*>(info->dest);
        self->bytes.chop(qsizetype(self->manager.free_in_buffer));
    }
};

[[noreturn]] void encoderFailed() {
    throw Error(QStringLiteral("The page could not be encoded as JPEG"));
}

} // namespace

// The settings TurboJPEG uses for a grey JPEG of quality 85, so that a page encodes to the
// same bytes whichever way it is made.
struct BandedJpeg::State {
    jpeg_compress_struct info{};
    Errors errors;
    Destination destination{};
    int width = 0;
    int height = 0;
    int rowsDone = 0;

    ~State() { jpeg_destroy_compress(&info); }
};

BandedJpeg::BandedJpeg(int width, int height)
    : _state(std::make_unique<State>()) {
    State& s = *_state;
    s.width = width;
    s.height = height;
    s.info.err = jpeg_std_error(&s.errors.manager);
    s.errors.manager.error_exit = failed;
    s.errors.manager.output_message = quiet;
    jpeg_create_compress(&s.info);
    if (setjmp(s.errors.jump)) encoderFailed();
    s.destination.manager.init_destination = Destination::init;
    s.destination.manager.empty_output_buffer = Destination::grow;
    s.destination.manager.term_destination = Destination::term;
    s.info.dest = &s.destination.manager;
    s.info.image_width = JDIMENSION(width);
    s.info.image_height = JDIMENSION(height);
    s.info.input_components = 1;
    s.info.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&s.info);
    jpeg_set_quality(&s.info, 85, TRUE);
    // Set after jpeg_set_defaults, which would overwrite it.
    s.info.dct_method = JDCT_FASTEST;
    jpeg_set_colorspace(&s.info, JCS_GRAYSCALE);
    jpeg_start_compress(&s.info, TRUE);
}

BandedJpeg::~BandedJpeg() = default;

void BandedJpeg::add(const std::uint8_t* data, int width, int rows, qsizetype stride) {
    State& s = *_state;
    // Comparing with the rows left avoids a sum that could overflow.
    if (width != s.width || rows < 0 || rows > s.height - s.rowsDone)
        throw Error(QStringLiteral("The page image is malformed"));
    if (setjmp(s.errors.jump)) encoderFailed();
    for (int y = 0; y < rows; ++y) {
        JSAMPROW row = const_cast<JSAMPROW>(data + qsizetype(y) * stride);
        jpeg_write_scanlines(&s.info, &row, 1);
    }
    s.rowsDone += rows;
}

QByteArray BandedJpeg::finish() {
    State& s = *_state;
    if (s.rowsDone != s.height) throw Error(QStringLiteral("The page image is malformed"));
    if (setjmp(s.errors.jump)) encoderFailed();
    jpeg_finish_compress(&s.info);
    // Moved out, so finish() works once.
    return std::move(s.destination.bytes);
}

} // namespace quorvel
