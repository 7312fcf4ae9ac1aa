// JPEG through libjpeg-turbo, scanline by scanline.
#include <cstddef>
#include <cstdio>
#include <memory>
#include <vector>
// After the standard headers, whose types it uses.
#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cli/formats/codecs.h"
#include "cli/formats/colour.h"
#include "cli/platform/cli_error.h"

namespace xkvcli {
namespace {

// Reads and writes JPEG through libjpeg, turning its callback-and-longjmp error style into return
// values and then the program's own errors. Reading goes from ReadJpeg through the header, the
// saved markers and the rows; writing goes from WriteJpeg through RunJpegWrite. Source and
// destination callbacks move the bytes through 64 KiB buffers. The setjmp functions return false
// on a fatal error, with the text left in the shared JpegErrors, and their callers clean up and
// report it.
struct JpegErrors {
  // Must stay the first member: cinfo->err points here, and JpegFatal casts that pointer back to
  // the whole struct.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires error_exit not to return. The text is formatted first, because the jump
// abandons the frames that raised the error. The jump needs a setjmp whose function is still
// running.
void JpegFatal(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

// Every warning while decoding (corrupt data, a misplaced marker, a file that
// ends early) means a damaged file, not a picture padded with grey.
void JpegMessage(j_common_ptr cinfo, int level) {
  // libjpeg passes -1 for a warning and 0 or more for trace messages, which are dropped here.
  if (level < 0) JpegFatal(cinfo);
}

// The file's bytes, a buffer at a time; at its end a made-up end marker and
// the warning that the data ended early, as libjpeg's own sources do.
struct JpegSource {
  // First for the same reason as in JpegErrors: the callbacks cast cinfo->src back to JpegSource.
  jpeg_source_mgr manager;
  ByteSource* in;
  JOCTET buffer[65536];
};

void SourceInit(j_decompress_ptr) {}
boolean SourceFill(j_decompress_ptr cinfo) {
  auto* s = reinterpret_cast<JpegSource*>(cinfo->src);
  std::size_t n = s->in->ReadNoThrow(s->buffer, sizeof s->buffer);
  if (s->in->Failed()) ERREXIT(cinfo, JERR_FILE_READ);
  if (n == 0) {
    // The warning reaches JpegMessage with level -1, so an early end fails the read.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    s->buffer[0] = 0xFF;
    s->buffer[1] = JPEG_EOI;
    n = 2;
  }
  s->manager.next_input_byte = s->buffer;
  s->manager.bytes_in_buffer = n;
  return TRUE;
}
// Skips may run past the buffer. With n = 70000 and 1000 bytes left, 69000 remain after the first
// round; a full refill of 65536 leaves 3464, which come off the next one. Zero or a negative n
// moves nothing.
void SourceSkip(j_decompress_ptr cinfo, long n) {
  auto* s = reinterpret_cast<JpegSource*>(cinfo->src);
  while (n > static_cast<long>(s->manager.bytes_in_buffer)) {
    n -= static_cast<long>(s->manager.bytes_in_buffer);
    SourceFill(cinfo);
  }
  if (n > 0) {
    s->manager.next_input_byte += n;
    s->manager.bytes_in_buffer -= static_cast<std::size_t>(n);
  }
}
void SourceTerm(j_decompress_ptr) {}

// Lives in ReadJpeg, outside the functions that call setjmp, so its values survive a jump. The
// pointers are borrowed from objects that ReadJpeg keeps alive.
struct JpegRead {
  ByteSource* in = nullptr;
  PixelTarget* out = nullptr;
  JpegSource* source = nullptr;
  unsigned char* cmykRow = nullptr;         // width × 4 bytes, for CMYK files
  const ColourTransform* colour = nullptr;  // CMYK through the file's profile, if it has one
  std::int64_t width = 0, height = 0;
  bool cmyk = false, inverted = false;
  JpegErrors errors;
};

// The header, with the markers that carry the EXIF block and the ICC profile.
bool JpegReadHeader(jpeg_decompress_struct& cinfo, JpegRead& r) {
  // A jump buffer is valid only while the function that filled it runs, so JpegReadRows has to set
  // it again.
  if (setjmp(r.errors.jump)) return false;
  jpeg_create_decompress(&cinfo);
  // With zero bytes in the buffer, libjpeg's first read calls SourceFill.
  r.source->manager = {};
  r.source->manager.init_source = SourceInit;
  r.source->manager.fill_input_buffer = SourceFill;
  r.source->manager.skip_input_data = SourceSkip;
  r.source->manager.resync_to_restart = jpeg_resync_to_restart;
  r.source->manager.term_source = SourceTerm;
  cinfo.src = &r.source->manager;
  // Markers must be requested before jpeg_read_header, which otherwise discards them. 0xFFFF is
  // enough for the longest segment.
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  r.width = cinfo.image_width;
  r.height = cinfo.image_height;
  r.cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  // With an Adobe marker the samples are taken as inverted: 255 is no ink, 0 is full ink.
  r.inverted = r.cmyk && cinfo.saw_Adobe_marker;
  // Set after the header, which chooses a default, and before decompression starts. BGRX lets RGB
  // rows decode straight into the target's 32-bit pixels.
  cinfo.out_color_space = r.cmyk ? JCS_CMYK : JCS_EXT_BGRX;
  return true;
}

// Copies the metadata out while cinfo still owns the marker list. The first EXIF block with
// content wins, without its six-byte prefix.
void ReadMarkers(jpeg_decompress_struct& cinfo, PictureMeta& meta) {
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next)
    if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 &&
        std::memcmp(m->data, "Exif\0\0", 6) == 0 && meta.exif.empty())
      meta.exif.assign(reinterpret_cast<const char*>(m->data) + 6, m->data_length - 6);
  JOCTET* icc = nullptr;
  unsigned int length = 0;
  if (jpeg_read_icc_profile(&cinfo, &icc, &length) && icc)
    meta.icc.assign(reinterpret_cast<const char*>(icc), length);
  // jpeg_read_icc_profile allocates the joined profile with malloc and leaves freeing it to the
  // caller.
  std::free(icc);
}

// Only plain locals live between setjmp and longjmp here.
bool JpegReadRows(jpeg_decompress_struct& cinfo, JpegRead& r) {
  if (setjmp(r.errors.jump)) return false;
  jpeg_start_decompress(&cinfo);
  while (cinfo.output_scanline < cinfo.output_height) {
    // Taken before jpeg_read_scanlines, which advances output_scanline.
    const auto y = static_cast<std::int32_t>(cinfo.output_scanline);
    std::uint32_t* out = r.out->Row(y);
    JSAMPROW rows[1] = {r.cmyk ? r.cmykRow : reinterpret_cast<JSAMPROW>(out)};
    jpeg_read_scanlines(&cinfo, rows, 1);
    if (r.colour) {
      r.colour->Run(r.cmykRow, out, cinfo.output_width);
    } else if (r.cmyk) {
      // No profile, or one that Little CMS cannot use: each ink takes away
      // its share of what black leaves.
      const unsigned char* in = r.cmykRow;
      for (JDIMENSION x = 0; x < cinfo.output_width; ++x, in += 4) {
        unsigned c = in[0], m = in[1], ye = in[2], k = in[3];
        // From here on 255 means no ink. Plain c = 100 and k = 51 become 155 and 204, and red is
        // 155 * 204 / 255 = 124.
        if (!r.inverted) c = 255 - c, m = 255 - m, ye = 255 - ye, k = 255 - k;
        out[x] = ((c * k / 255) << 16) | ((m * k / 255) << 8) | (ye * k / 255);
      }
    }
    r.out->Done(y);
  }
  // Reads on to the end marker, so damage after the last row still fails the file.
  jpeg_finish_decompress(&cinfo);
  return true;
}

// A valid file of a kind that this libjpeg does not decode.
[[noreturn]] void JpegFailed(ByteSource& in, const JpegRead& r) {
  switch (r.errors.manager.msg_code) {
    case JERR_BAD_PRECISION:
    case JERR_ARITH_NOTIMPL:
    case JERR_NOT_COMPILED:
    case JERR_NOTIMPL:
    case JERR_CONVERSION_NOTIMPL:
      in.Rethrow();
      Unsupported(in.name(), std::string("JPEG feature: ") + r.errors.message);
    default:
      Damaged(in, "JPEG", r.errors.message);
  }
}

void ReadJpeg(ByteSource& in, PixelTarget& out) {
  auto source = std::make_unique<JpegSource>();
  source->in = &in;
  JpegRead r;
  r.in = &in;
  r.out = &out;
  r.source = source.get();
  jpeg_decompress_struct cinfo;
  // jpeg_std_error fills in the whole manager, so the two handlers must be replaced after it.
  cinfo.err = jpeg_std_error(&r.errors.manager);
  r.errors.manager.error_exit = JpegFatal;
  r.errors.manager.emit_message = JpegMessage;
  r.errors.message[0] = 0;
  struct Done {
    jpeg_decompress_struct* cinfo;
    // Also runs when an exception leaves ReadJpeg, and before the source is freed.
    ~Done() { jpeg_destroy_decompress(cinfo); }
  } done{&cinfo};
  if (!JpegReadHeader(cinfo, r)) JpegFailed(in, r);
  ReadMarkers(cinfo, out.meta);
  out.rowsInOrder = true;
  out.Start(static_cast<std::int32_t>(r.width), static_cast<std::int32_t>(r.height), false);
  // Allocated here rather than in JpegReadRows, where a longjmp would bypass the destructor.
  std::vector<unsigned char> cmykRow(r.cmyk ? std::size_t(r.width) * 4 : 0);
  r.cmykRow = cmykRow.data();
  // CMYK (and YCCK, which libjpeg turns into CMYK) as the profile says;
  // the picture then holds sRGB.
  std::unique_ptr<ColourTransform> colour;
  if (r.cmyk && !out.meta.icc.empty())
    colour = ColourTransform::CmykToSrgb(out.meta.icc, r.inverted);
  r.colour = colour.get();
  if (!JpegReadRows(cinfo, r)) JpegFailed(in, r);
}

// ------------------------------------------------------------------ writing
struct JpegDest {
  jpeg_destination_mgr manager;
  ByteSink* out;
  JOCTET buffer[65536];
};

void DestInit(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<JpegDest*>(cinfo->dest);
  d->manager.next_output_byte = d->buffer;
  d->manager.free_in_buffer = sizeof d->buffer;
}
// libjpeg calls this when the buffer is full and expects all of it to be written, whatever
// free_in_buffer says.
boolean DestEmpty(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<JpegDest*>(cinfo->dest);
  if (!d->out->WriteNoThrow(d->buffer, sizeof d->buffer)) ERREXIT(cinfo, JERR_FILE_WRITE);
  DestInit(cinfo);
  return TRUE;
}
// Writes only the used part: with 65000 of 65536 bytes free, 536 go out.
void DestTerm(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<JpegDest*>(cinfo->dest);
  if (!d->out->WriteNoThrow(d->buffer, sizeof d->buffer - d->manager.free_in_buffer))
    ERREXIT(cinfo, JERR_FILE_WRITE);
}

struct JpegWrite {
  PixelSource* in = nullptr;
  const PictureMeta* meta = nullptr;
  JpegDest* dest = nullptr;
  int quality = 90;
  JpegErrors errors;
};

bool RunJpegWrite(jpeg_compress_struct& cinfo, JpegWrite& w) {
  if (setjmp(w.errors.jump)) return false;
  jpeg_create_compress(&cinfo);
  w.dest->manager.init_destination = DestInit;
  w.dest->manager.empty_output_buffer = DestEmpty;
  w.dest->manager.term_destination = DestTerm;
  cinfo.dest = &w.dest->manager;
  cinfo.image_width = static_cast<JDIMENSION>(w.in->width);
  cinfo.image_height = static_cast<JDIMENSION>(w.in->height);
  cinfo.input_components = 4;
  // jpeg_set_defaults derives its settings from the input colour space, so this comes first; the
  // quality follows because the defaults would overwrite it.
  cinfo.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, w.quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // EXIF right after the JFIF marker, then the profile.
  const std::string& exif = w.meta->exif;
  // A segment holds at most 65533 bytes after its length field, so EXIF of more than 65527 bytes
  // is left out.
  if (!exif.empty() && exif.size() + 6 <= 65533) {
    // The explicit length keeps the two zero bytes, at which a plain C string would stop.
    const std::string block = std::string("Exif\0\0", 6) + exif;
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(block.data()),
                      static_cast<unsigned>(block.size()));
  }
  if (!w.meta->icc.empty())
    jpeg_write_icc_profile(&cinfo, reinterpret_cast<const JOCTET*>(w.meta->icc.data()),
                           static_cast<unsigned>(w.meta->icc.size()));
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg's row type is not const, though the compressor only reads the row.
    JSAMPROW rows[1] = {reinterpret_cast<JSAMPROW>(
        const_cast<std::uint32_t*>(w.in->Row(static_cast<std::int32_t>(cinfo.next_scanline))))};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  return true;
}

void WriteJpeg(PixelSource& in, const PictureMeta& meta, const WriteOptions& options,
               ByteSink& out) {
  auto dest = std::make_unique<JpegDest>();
  dest->out = &out;
  JpegWrite w;
  w.in = &in;
  w.meta = &meta;
  w.dest = dest.get();
  w.quality = options.quality;
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&w.errors.manager);
  w.errors.manager.error_exit = JpegFatal;
  w.errors.message[0] = 0;
  struct Done {
    jpeg_compress_struct* cinfo;
    ~Done() { jpeg_destroy_compress(cinfo); }
  } done{&cinfo};
  if (!RunJpegWrite(cinfo, w)) {
    out.Rethrow();
    Failure(std::string("cannot encode JPEG: ") + w.errors.message);
  }
}

// The start-of-image marker, then the 0xFF that opens the next marker.
bool SniffJpeg(const std::string& b) {
  return b.size() >= 3 && b.compare(0, 3, "\xFF\xD8\xFF") == 0;
}

}  // namespace

FormatInfo JpegFormat() {
  return {Format::Jpeg, "JPEG",          {"jpeg", "jpg", "jpe", "jfif"},
          SniffJpeg,    ReadJpeg,        WriteJpeg,
          false,        kQualitySetting, 0,
          true};
}

}  // namespace xkvcli
