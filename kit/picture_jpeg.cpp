// JPEG by libjpeg-turbo, from the file's bytes in memory. A JPEG is a
// series of segments, each FF and a marker byte: SOI (D8) first, tables
// (DQT DB, DHT C4), the frame header (SOF0..SOF2 C0..C2: precision, height,
// width, components), then one scan per SOS (DA) with its entropy-coded
// data, in which a FF is followed by 00 or a restart marker, and EOI (D9).
// libjpeg reads the segments and decodes; this file sets its limits,
// counts the scans it starts, chooses its output and turns its errors into
// a sentence.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

// jpeglib.h needs FILE and size_t declared before it.
#include <jerror.h>
#include <jpeglib.h>

#include "picture_decoders.h"

namespace picture_decoders {
namespace {

struct JpegRead {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr errors;
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  bool header_read;  // the frame header was read and the size checked
  bool too_many_scans;
  bool arithmetic;                // its data is arithmetic-coded
  char message[JMSG_LENGTH_MAX];  // libjpeg's reason, when it stopped
};

JpegRead *ReadOf(j_common_ptr cinfo) {
  return static_cast<JpegRead *>(cinfo->client_data);
}

// libjpeg calls this for every error and expects it not to return.
[[noreturn]] void OnError(j_common_ptr cinfo) {
  JpegRead *r = ReadOf(cinfo);
  (*cinfo->err->format_message)(cinfo, r->message);
  std::longjmp(r->jump, 1);
}

// Warnings are about damaged data that libjpeg decodes around, and most
// are let pass, as viewers let them (bytes between segments, a restart
// marker out of place). Those that mean the pixels would be made up rather
// than decoded refuse the file: it ends before its last scan, a scan's data
// ends before its last block, or a scan refines what no scan started. They
// are also what would let a few bytes declare a large picture and have it
// all decoded.
bool MakesPixelsUp(int code) {
  return code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_BOGUS_PROGRESSION;
}

void OnMessage(j_common_ptr cinfo, int level) {
  if (level == -1 && MakesPixelsUp(cinfo->err->msg_code)) OnError(cinfo);
}

// Called as each part of the input is decoded: a progressive file's every
// scan goes over the whole picture, so scans past the limit stop it.
void OnProgress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  JpegRead *r = ReadOf(cinfo);
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number <= kPictureMaxJpegScans) return;
  r->too_many_scans = true;
  std::snprintf(r->message, sizeof r->message, "scan %d started",
                reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number);
  std::longjmp(r->jump, 1);
}

// A CMYK or YCCK picture has no colour profile here, so its inks are
// mixed as viewers without one mix them: each of red, green and blue is
// what cyan, magenta or yellow and black leave of white. Adobe's files
// (those with its APP14 segment) store every ink inverted.
void CmykToRgba(uint8_t *row, uint32_t width, bool inverted) {
  for (uint32_t x = 0; x < width; ++x, row += 4) {
    const uint32_t flip = inverted ? 0 : 255;
    const uint32_t k = row[3] ^ flip;
    for (int i = 0; i < 3; ++i) row[i] = uint8_t(((row[i] ^ flip) * k + 127) / 255);
    row[3] = 255;
  }
}

void ChooseOutput(jpeg_decompress_struct *cinfo) {
  const bool inks = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  cinfo->out_color_space = inks ? JCS_CMYK : JCS_EXT_RGBA;
  // The exact integer transform gives the same pixels with and without the
  // SIMD code of each system's build; fancy upsampling stays on (libjpeg's
  // default), the smoother of the two.
  cinfo->dct_method = JDCT_ISLOW;
}

// The decode proper: no object here has a destructor, as libjpeg's errors
// leave it by longjmp.
bool Run(JpegRead *r, const uint8_t *data, size_t size, Canvas *canvas, std::string *error) {
  jpeg_decompress_struct *cinfo = &r->cinfo;
  cinfo->err = jpeg_std_error(&r->errors);
  r->errors.error_exit = OnError;
  r->errors.emit_message = OnMessage;
  r->progress.progress_monitor = OnProgress;
  cinfo->client_data = r;
  if (setjmp(r->jump)) {
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  jpeg_create_decompress(cinfo);
  cinfo->progress = &r->progress;
  cinfo->mem->max_memory_to_use = long(kPictureDecodeSlack);
  static_assert(kPictureMaxFileBytes <= 0xFFFFFFFFu, "a file's length must fit an unsigned long");
  jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(cinfo, TRUE);
  if (!WithinLimits(cinfo->image_width, cinfo->image_height, error)) {
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  r->header_read = true;
  // Arithmetic-coded data that stops early decodes as zeros without a
  // warning, so a few bytes could declare a large picture and have it all
  // made; browsers do not read such files, so neither does morvkit.
  if (cinfo->arith_code) {
    r->arithmetic = true;
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  static_assert(
      kPictureMaxPixels * kPictureDecodeBytesPerPixel + kPictureDecodeSlack <= uint64_t(INT32_MAX),
      "the largest budget must fit a long on every system");
  cinfo->mem->max_memory_to_use =
      long(DecodeBudget(uint64_t(cinfo->image_width) * cinfo->image_height));
  ChooseOutput(cinfo);
  jpeg_start_decompress(cinfo);
  if (cinfo->output_components != 4) ERREXIT(cinfo, JERR_CONVERSION_NOTIMPL);
  if (!canvas->Allocate(cinfo->output_width, cinfo->output_height))
    ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  const bool inks = cinfo->out_color_space == JCS_CMYK;
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = canvas->Row(cinfo->output_scanline);
    if (jpeg_read_scanlines(cinfo, &row, 1) != 1) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    if (inks) CmykToRgba(row, cinfo->output_width, cinfo->saw_Adobe_marker);
  }
  // What follows the last scan is not read: a file whose every scan
  // arrived is taken even when its end is damaged.
  jpeg_destroy_decompress(cinfo);
  return true;
}

}  // namespace

bool DecodeJpeg(const uint8_t *data, size_t size, Picture *picture, std::string *error) {
  JpegRead read{};
  JpegRead *r = &read;
  Canvas canvas;
  error->clear();
  if (Run(r, data, size, &canvas, error)) {
    canvas.MoveTo(picture);
    return true;
  }
  if (!error->empty()) return false;  // the size, refused
  if (r->too_many_scans)
    *error = "has more than " + std::to_string(kPictureMaxJpegScans) +
             " scans, more than morvkit decodes";
  else if (r->arithmetic)
    *error =
        "uses arithmetic coding, which morvkit does not read: save it again as an ordinary "
        "JPEG";
  else if (r->errors.msg_code == JERR_OUT_OF_MEMORY || r->errors.msg_code == JERR_NO_BACKING_STORE)
    *error = StopSentence("JPEG", Stop::kStorage, r->message);
  else
    *error = StopSentence("JPEG", r->header_read ? Stop::kData : Stop::kHeader, r->message);
  return false;
}

}  // namespace picture_decoders
