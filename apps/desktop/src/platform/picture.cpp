/*
 * Turns encoded picture bytes into straight RGBA pixels, scales such pixels and encodes them
 * again. decode_picture picks a decoder from the leading bytes, and each of the four decoders
 * passes the declared size through check_size before it allocates its output. libjpeg reports
 * failure by a long jump out of the library, so the JPEG work sits in bool functions that fill
 * variables owned by a Result-returning caller. Scaling builds one weight table per axis, filters
 * rows sideways and then blends them downwards. read_clipboard_picture asks xclip for the offered
 * types first, then hands the fetched bytes to decode_picture. No state is kept between calls.
 */
#include "platform/picture.h"

#include <fmt/format.h>
#include <gif_lib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>

#include "base/process.h"
#include "base/text.h"

namespace brinvel::platform {

namespace {

// Clipboard pictures larger than this are not read.
constexpr size_t MAX_CLIPBOARD_BYTES = size_t{64} << 20;

// Takes 64-bit sides so that the product of two 32-bit header values cannot wrap before it is
// compared.
Result<void> check_size(uint64_t w, uint64_t h) {
  if (w == 0 || h == 0) return fail("the picture has no pixels");
  // 10000 x 10000 is exactly the limit and passes; 10001 x 10000 is refused. The limit on each
  // side keeps a row's width * 4 bytes within an int, which the WebP stride relies on.
  if (w * h > MAX_PICTURE_PIXELS || w > INT32_MAX / 4 || h > INT32_MAX / 4)
    return fail(fmt::format("the picture is too large ({} x {})", w, h));
  return {};
}

// --- PNG -------------------------------------------------------------------

Result<Picture> decode_png(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // Reads only the header. When it fails libpng has already released its own state, so there is
  // nothing to free here.
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return fail(std::string(image.message));
  if (auto ok = check_size(image.width, image.height); !ok) {
    // After a successful begin the image holds libpng's state, and leaving before the finish call
    // would leak it.
    png_image_free(&image);
    return fail(ok.error());
  }
  // The format has to be set before PNG_IMAGE_SIZE, which computes the buffer from it. libpng
  // converts palette, grey and 16-bit pictures to these four 8-bit channels.
  image.format = PNG_FORMAT_RGBA;
  Picture out{static_cast<int>(image.width), static_cast<int>(image.height), {}};
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, which is the layout Picture uses.
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return fail(message);
  }
  return out;
}

// --- JPEG ------------------------------------------------------------------

struct JpegError {
  // Must stay the first member: libjpeg hands back a pointer to this part, and the handlers cast
  // it to the whole JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The text is formatted before the jump because
// the landing code destroys the object it is made from.
void jpeg_fail(j_common_ptr info) {
  auto* e = reinterpret_cast<JpegError*>(info->err);
  info->err->format_message(info, e->message);
  std::longjmp(e->jump, 1);
}

// libjpeg only warns about damaged data (a truncated file, a broken scan) and
// fills what is missing with grey; such a picture is refused. The warnings
// that lose no pixels are let through.
void jpeg_warning(j_common_ptr info, int level) {
  if (level >= 0) return;  // trace messages
  switch (info->err->msg_code) {
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_JFIF_MAJOR:
    case JWRN_ADOBE_XFORM:
    case JWRN_BOGUS_ICC: return;
    default: break;
  }
  auto* e = reinterpret_cast<JpegError*>(info->err);
  // A buffer of its own, since snprintf may not read from the array it is writing to.
  char why[JMSG_LENGTH_MAX];
  info->err->format_message(info, why);
  std::snprintf(e->message, sizeof e->message, "the picture is damaged (%s)", why);
  std::longjmp(e->jump, 1);
}

// Decoded rows go into `out`, which the caller owns, so a jump out of the
// library leaves nothing of ours half-built on the stack.
bool decode_jpeg_into(std::string_view bytes, Picture& out, std::string& error) {
  // Zeroed so that jpeg_destroy_decompress is harmless even when the jump comes before the create
  // call has set anything up.
  jpeg_decompress_struct info{};
  JpegError err{};
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_warning;
  // Returns 0 when first passed and 1 when a handler jumps back. It has to come before the first
  // library call that can fail, or the handler would jump through an unset buffer.
  if (setjmp(err.jump)) {
    error = err.message;
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  // This refusal is ours and not a library error, so no jump happens and the decompressor is
  // destroyed by hand.
  if (auto ok = check_size(info.image_width, info.image_height); !ok) {
    error = ok.error();
    jpeg_destroy_decompress(&info);
    return false;
  }
  // libjpeg turns YCCK into CMYK but neither of them into RGB, so both are requested as CMYK and
  // converted below. Either way a pixel takes four bytes, so the same buffer and stride serve both
  // cases.
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  out.width = static_cast<int>(info.output_width);
  out.height = static_cast<int>(info.output_height);
  out.rgba.assign(static_cast<size_t>(out.width) * out.height * 4, 255);
  while (info.output_scanline < info.output_height) {
    // Computed before the read, because jpeg_read_scanlines advances output_scanline; the CMYK
    // step below still needs the row just filled.
    unsigned char* row = out.rgba.data() + static_cast<size_t>(info.output_scanline) * out.width * 4;
    jpeg_read_scanlines(&info, &row, 1);
    // Adobe's CMYK JPEGs store the inks inverted.
    if (cmyk)
      for (int x = 0; x < out.width; ++x) {
        unsigned char* p = row + x * 4;
        const unsigned k = p[3];
        // With inverted inks 255 means no ink, so multiplying by the key gives the light that
        // remains: a stored cyan of 200 with a key of 128 gives red 200 * 128 / 255 = 100.
        p[0] = static_cast<unsigned char>(p[0] * k / 255);
        p[1] = static_cast<unsigned char>(p[1] * k / 255);
        p[2] = static_cast<unsigned char>(p[2] * k / 255);
        p[3] = 255;
      }
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// On failure `out` may be partly filled; it is dropped here and only the message is passed on.
Result<Picture> decode_jpeg(std::string_view bytes) {
  Picture out;
  std::string error;
  if (!decode_jpeg_into(bytes, out, error)) return fail(error);
  return out;
}

// --- GIF -------------------------------------------------------------------

struct GifSource {
  std::string_view bytes;
  // Stays at or below bytes.size(), so the subtraction in gif_read cannot wrap.
  size_t at = 0;
};

// giflib's read callback. At the end of the data it returns fewer bytes than asked for, down to 0,
// and giflib treats that as a read error.
int gif_read(GifFileType* gif, GifByteType* buf, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  const size_t take = std::min<size_t>(static_cast<size_t>(std::max(n, 0)), src->bytes.size() - src->at);
  std::memcpy(buf, src->bytes.data() + src->at, take);
  src->at += take;
  return static_cast<int>(take);
}

// The first frame, drawn on a transparent canvas of the logical screen.
Result<Picture> decode_gif(std::string_view bytes) {
  GifSource src{bytes};
  int code = 0;
  GifFileType* gif = DGifOpen(&src, gif_read, &code);
  if (!gif) return fail(std::string(GifErrorString(code) ? GifErrorString(code) : "not a GIF"));
  // Closes the file on every return below. The colour tables belong to the GifFileType, so they
  // stay valid until the function leaves.
  struct Closer {
    GifFileType* g;
    ~Closer() { DGifCloseFile(g, nullptr); }
  } closer{gif};
  auto gif_error = [&] {
    const char* s = GifErrorString(gif->Error);
    return std::string(s ? s : "damaged GIF");
  };
  // A negative side becomes 0 and is refused as having no pixels, instead of turning into a huge
  // unsigned number.
  if (auto ok = check_size(static_cast<uint64_t>(std::max(gif->SWidth, 0)), static_cast<uint64_t>(std::max(gif->SHeight, 0)));
      !ok)
    return fail(ok.error());
  Picture out{gif->SWidth, gif->SHeight, {}};
  // Zero bytes are transparent, so parts of the canvas that the frame does not cover stay
  // see-through.
  out.rgba.assign(static_cast<size_t>(out.width) * out.height * 4, 0);
  int transparent = -1;
  // Walks the records up to the first image. Extensions come before the image they apply to, so
  // the transparent index is known by the time rows are drawn.
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return fail(gif_error());
    if (type == TERMINATE_RECORD_TYPE) return fail("the GIF holds no picture");
    if (type == EXTENSION_RECORD_TYPE) {
      int ext_code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &ext_code, &ext) == GIF_ERROR) return fail(gif_error());
      // ext[0] is the block's length, the low bit of ext[1] says whether a transparent colour is
      // used, and ext[4] is its index. -1 matches no pixel, since indices run from 0 to 255.
      if (ext_code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) transparent = (ext[1] & 1) ? ext[4] : -1;
      // The remaining sub-blocks must be read until giflib gives null, or the next record type
      // would be read from the middle of this extension.
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return fail(gif_error());
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return fail(gif_error());
    const GifImageDesc& d = gif->Image;
    // A frame's own colour table takes precedence over the one for the whole file.
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!map) return fail("the GIF has no colour table");
    // The frame declares its size separately from the canvas and may be larger, and its width
    // sizes the line buffer.
    if (auto ok = check_size(static_cast<uint64_t>(std::max(d.Width, 0)), static_cast<uint64_t>(std::max(d.Height, 0)));
        !ok)
      return fail(ok.error());
    std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
    // Copies one frame row to its place on the canvas and clips what falls outside: with Left 10,
    // the pixel at x 5 lands in column 15. Transparent indices and those beyond the colour table
    // leave the canvas as it is.
    auto put_row = [&](int y) {
      const int cy = d.Top + y;
      if (cy < 0 || cy >= out.height) return;
      for (int x = 0; x < d.Width; ++x) {
        const int cx = d.Left + x;
        const int index = line[x];
        if (cx < 0 || cx >= out.width || index == transparent || index >= map->ColorCount) continue;
        uint8_t* p = out.rgba.data() + (static_cast<size_t>(cy) * out.width + cx) * 4;
        p[0] = map->Colors[index].Red;
        p[1] = map->Colors[index].Green;
        p[2] = map->Colors[index].Blue;
        p[3] = 255;
      }
    };
    // Reads the row even when it lies off the canvas, because the compressed rows follow one
    // another and cannot be skipped.
    auto read_row = [&](int y) -> bool {
      if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return false;
      put_row(y);
      return true;
    };
    if (d.Interlace) {
      // Interlaced rows arrive in four passes. For a height of 10 they are 0 and 8, then 4, then 2
      // and 6, then 1, 3, 5, 7 and 9.
      static constexpr int START[] = {0, 4, 2, 1}, STEP[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = START[pass]; y < d.Height; y += STEP[pass])
          if (!read_row(y)) return fail(gif_error());
    } else {
      for (int y = 0; y < d.Height; ++y)
        if (!read_row(y)) return fail(gif_error());
    }
    return out;
  }
}

// --- WebP ------------------------------------------------------------------

Result<Picture> decode_webp(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  WebPBitstreamFeatures f{};
  // Reads only the header, so the size can be checked before either decoding path starts.
  if (WebPGetFeatures(data, bytes.size(), &f) != VP8_STATUS_OK) return fail("damaged WebP data");
  if (auto ok = check_size(static_cast<uint64_t>(std::max(f.width, 0)), static_cast<uint64_t>(std::max(f.height, 0)));
      !ok)
    return fail(ok.error());
  Picture out;
  if (!f.has_animation) {
    out.width = f.width;
    out.height = f.height;
    out.rgba.resize(static_cast<size_t>(f.width) * f.height * 4);
    if (!WebPDecodeRGBAInto(data, bytes.size(), out.rgba.data(), out.rgba.size(), f.width * 4))
      return fail("damaged WebP data");
    return out;
  }
  WebPAnimDecoderOptions opt;
  if (!WebPAnimDecoderOptionsInit(&opt)) return fail("the WebP decoder could not start");
  // Plain RGBA and not the premultiplied mode, to match Picture.
  opt.color_mode = MODE_RGBA;
  opt.use_threads = 0;
  // Borrows the caller's bytes, which the decoder keeps reading until it is deleted.
  const WebPData whole{data, bytes.size()};
  WebPAnimDecoder* dec = WebPAnimDecoderNew(&whole, &opt);
  if (!dec) return fail("damaged WebP animation");
  WebPAnimInfo info{};
  uint8_t* frame = nullptr;
  int timestamp = 0;
  // Failures from here on are gathered in `ok` instead of returned at once, so that every path
  // reaches the delete below.
  Result<void> ok = WebPAnimDecoderGetInfo(dec, &info) ? check_size(info.canvas_width, info.canvas_height)
                                                       : Result<void>(fail("damaged WebP animation"));
  if (ok && !WebPAnimDecoderGetNext(dec, &frame, &timestamp)) ok = fail("damaged WebP animation");
  if (ok) {
    out.width = static_cast<int>(info.canvas_width);
    out.height = static_cast<int>(info.canvas_height);
    // The frame is the full canvas but belongs to the decoder, so it is copied before the delete.
    out.rgba.assign(frame, frame + static_cast<size_t>(out.width) * out.height * 4);
  }
  WebPAnimDecoderDelete(dec);
  if (!ok) return fail(ok.error());
  return out;
}

// --- Lanczos3 --------------------------------------------------------------

double lanczos3(double x) {
  // sinc(x) * sinc(x / 3), cut off at 3. Close to 0 the formula would divide 0 by 0, so its limit
  // of 1 is returned. Between 1 and 2 the value is negative, about -0.135 at 1.5, which is why
  // resampled values can overshoot and are clamped later.
  x = std::abs(x);
  if (x < 1e-8) return 1;
  if (x >= 3) return 0;
  const double px = M_PI * x;
  return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
}

// For each output position, the first input index and its weights (summing
// to 1); taps past the edges are left out.
struct Taps {
  std::vector<int> first, count;
  std::vector<float> weights;  // count[i] weights per output, packed
  std::vector<size_t> offset;
};

// Example for 100 inputs to 50 outputs: scale and stretch are 0.5, so support is 6. Output 10 has
// its centre at 10.5 / 0.5 = 21 and looks at inputs 15 to 27. Input 27 lies (27.5 - 21) * 0.5 =
// 3.25 from the centre, gets weight 0 and is trimmed, which leaves 12 taps from 15 to 26.
Taps lanczos_taps(int in, int out) {
  Taps t;
  const double scale = static_cast<double>(out) / in;
  const double stretch = std::min(1.0, scale);  // widen the kernel when shrinking
  const double support = 3 / stretch;
  for (int i = 0; i < out; ++i) {
    // Pixel centres lie at half positions in both pictures; without the 0.5 the result would be
    // shifted.
    const double center = (i + 0.5) / scale;
    const int lo = std::max(0, static_cast<int>(std::floor(center - support)));
    const int hi = std::min(in - 1, static_cast<int>(std::ceil(center + support)));
    std::vector<double> w;
    double sum = 0;
    for (int j = lo; j <= hi; ++j) {
      w.push_back(lanczos3((j + 0.5 - center) * stretch));
      sum += w.back();
    }
    // Trim zero taps at both ends so the loops stay short.
    int a = 0, b = static_cast<int>(w.size());
    while (a < b && w[a] == 0) ++a;
    while (b > a && w[b - 1] == 0) --b;
    if (a == b || sum == 0) {  // cannot happen for a sane scale; keep the nearest pixel
      a = 0;
      b = 1;
      w.assign(1, 1);
      sum = 1;
    }
    t.first.push_back(lo + a);
    t.count.push_back(b - a);
    // Taken before this output's weights are appended, so it points at the first of them.
    t.offset.push_back(t.weights.size());
    // Dividing by the sum keeps flat areas at their value, also at the edges where part of the
    // kernel is left out.
    for (int k = a; k < b; ++k) t.weights.push_back(static_cast<float>(w[k] / sum));
  }
  return t;
}

}  // namespace

Result<Picture> decode_picture(std::string_view bytes) {
  // substr throws when `at` lies past the end, so a check at an offset needs a length test before
  // it, as the WebP line has.
  auto starts = [&](std::string_view magic, size_t at = 0) { return bytes.substr(at).starts_with(magic); };
  if (starts("\x89PNG\r\n\x1a\n")) return decode_png(bytes);
  if (starts("\xff\xd8\xff")) return decode_jpeg(bytes);
  if (starts("GIF87a") || starts("GIF89a")) return decode_gif(bytes);
  if (starts("RIFF") && bytes.size() >= 12 && starts("WEBP", 8)) return decode_webp(bytes);
  return fail("not a PNG, JPEG, GIF or WebP picture");
}

Picture resize_lanczos3(PictureView in, int width, int height) {
  width = std::max(width, 1);
  height = std::max(height, 1);
  Picture out{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  // A view without pixels, or with fewer bytes than its size calls for, gives a fully transparent
  // picture of the requested size.
  if (in.width <= 0 || in.height <= 0 || in.rgba.size() < static_cast<size_t>(in.width) * in.height * 4) return out;
  const Taps tx = lanczos_taps(in.width, width), ty = lanczos_taps(in.height, height);
  const size_t row_floats = static_cast<size_t>(width) * 4;

  // Horizontally resampled rows, made once each as the vertical window moves
  // down (it only ever moves forward), kept in a ring of the widest window.
  int ring = 1;
  // Row y lives in slot y % ring. A window spans at most `ring` consecutive rows, so its rows
  // never share a slot: with a ring of 12, row 27 replaces row 15 in slot 3 once no window needs
  // row 15.
  for (int c : ty.count) ring = std::max(ring, c);
  std::vector<float> rows(static_cast<size_t>(ring) * row_floats);
  std::vector<float> src(static_cast<size_t>(in.width) * 4);
  int made = 0;  // input rows resampled so far
  auto make_row = [&](int y) {
    const uint8_t* s = in.rgba.data() + static_cast<size_t>(y) * in.width * 4;
    for (int x = 0; x < in.width; ++x) {
      // Colour is multiplied by alpha as a fraction while alpha itself stays on the 0 to 255
      // scale: 200 at alpha 128 becomes about 100.4.
      const float a = s[x * 4 + 3] / 255.0f;
      src[x * 4 + 0] = s[x * 4 + 0] * a;
      src[x * 4 + 1] = s[x * 4 + 1] * a;
      src[x * 4 + 2] = s[x * 4 + 2] * a;
      src[x * 4 + 3] = s[x * 4 + 3];
    }
    float* d = rows.data() + static_cast<size_t>(y % ring) * row_floats;
    for (int x = 0; x < width; ++x) {
      const float* w = tx.weights.data() + tx.offset[x];
      const float* p = src.data() + static_cast<size_t>(tx.first[x]) * 4;
      float r = 0, g = 0, b = 0, al = 0;
      for (int k = 0; k < tx.count[x]; ++k, p += 4) {
        r += p[0] * w[k];
        g += p[1] * w[k];
        b += p[2] * w[k];
        al += p[3] * w[k];
      }
      d[x * 4 + 0] = r;
      d[x * 4 + 1] = g;
      d[x * 4 + 2] = b;
      d[x * 4 + 3] = al;
    }
  };
  std::vector<float> acc(row_floats);
  for (int y = 0; y < height; ++y) {
    // Rows up to the end of this window must be in the ring before they are blended.
    const int first = ty.first[y], count = ty.count[y];
    while (made < first + count) make_row(made++);
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = ty.weights.data() + ty.offset[y];
    for (int k = 0; k < count; ++k) {
      const float* r = rows.data() + static_cast<size_t>((first + k) % ring) * row_floats;
      const float wk = w[k];
      for (size_t i = 0; i < row_floats; ++i) acc[i] += r[i] * wk;
    }
    uint8_t* d = out.rgba.data() + static_cast<size_t>(y) * row_floats;
    for (int x = 0; x < width; ++x) {
      // The kernel's negative parts can push the sum below 0 or above 255.
      const float a = std::clamp(acc[x * 4 + 3], 0.0f, 255.0f);
      // Alpha that would round to 0 is written as clear black, which also keeps the division below
      // away from 0.
      if (a < 0.5f) {
        std::memset(d + x * 4, 0, 4);
        continue;
      }
      // Undoes the premultiplication: 100.4 at alpha 128 times 255 / 128 gives 200 again. The
      // clamp comes before the 0.5 for rounding, so the largest value is 255.5, which still
      // converts to 255.
      const float un = 255.0f / a;
      for (int c = 0; c < 3; ++c) d[x * 4 + c] = static_cast<uint8_t>(std::clamp(acc[x * 4 + c] * un, 0.0f, 255.0f) + 0.5f);
      d[x * 4 + 3] = static_cast<uint8_t>(a + 0.5f);
    }
  }
  return out;
}

Result<std::string> encode_png(PictureView picture) {
  // libpng trusts the width and height it is given, so a span that is too short has to be refused
  // here.
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.rgba.size() < static_cast<size_t>(picture.width) * picture.height * 4)
    return fail("the picture has no pixels");
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.width);
  image.height = static_cast<png_uint_32>(picture.height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // Without a buffer this call only reports the size needed. The second call takes `size` as the
  // capacity and sets it to the bytes written, hence the final resize.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, picture.rgba.data(), 0, nullptr))
    return fail(std::string(image.message));
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, picture.rgba.data(), 0, nullptr))
    return fail(std::string(image.message));
  out.resize(size);
  return out;
}

namespace {

// `buffer` and `size` belong to the caller and so outlive a jump; libjpeg fills them in as it
// encodes.
bool encode_jpeg_into(PictureView picture, int quality, unsigned char*& buffer, unsigned long& size,
                      std::string& error) {
  jpeg_compress_struct info{};
  JpegError err{};
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_warning;
  if (setjmp(err.jump)) {
    error = err.message;
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(picture.width);
  info.image_height = static_cast<JDIMENSION>(picture.height);
  info.input_components = 4;
  info.in_color_space = JCS_EXT_RGBX;  // the fourth byte (alpha) is skipped
  // Picks its defaults from in_color_space, so that must be set first. The quality comes after it,
  // as the defaults include a quality of their own.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // The library's interface takes non-const rows although it only reads them.
    auto* row = const_cast<unsigned char*>(picture.rgba.data() + static_cast<size_t>(info.next_scanline) * picture.width * 4);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

Result<std::string> encode_jpeg(PictureView picture, int quality) {
  if (picture.width <= 0 || picture.height <= 0 || picture.width > 65500 || picture.height > 65500 ||
      picture.rgba.size() < static_cast<size_t>(picture.width) * picture.height * 4)
    return fail("the picture cannot be stored as JPEG");
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  std::string error;
  const bool ok = encode_jpeg_into(picture, quality, buffer, size, error);
  // Copied out before the free below. libjpeg allocates this buffer with malloc, so delete would
  // not match.
  std::string out = ok ? std::string(reinterpret_cast<const char*>(buffer), size) : std::string();
  std::free(buffer);
  if (!ok) return fail(error);
  return out;
}

// Runs xclip up to twice, first for the list of types and then for the picture, so it can block
// the caller for several seconds when the clipboard's owner does not answer.
std::optional<Picture> read_clipboard_picture() {
  const char* path = std::getenv("PATH");
  if (!find_program("xclip", path ? path : "")) return std::nullopt;
  auto run = [](const std::string& target, size_t cap) -> std::optional<std::string> {
    auto out = run_process({.argv = {"xclip", "-selection", "clipboard", "-o", "-t", target},
                            .stderr_mode = ChildOutput::Null},
                           {.timeout_ms = 3'000, .output_cap = cap, .pipe_grace_ms = 200});
    // Output that was cut short by the time or size limit counts as a failure, so half a picture
    // is not decoded.
    if (!out || !out->status.success() || out->timed_out || out->truncated) return std::nullopt;
    return std::move(out->out);
  };
  const auto targets = run("TARGETS", 64 << 10);
  if (!targets) return std::nullopt;
  bool image = false;
  std::string_view rest = *targets;
  while (!rest.empty()) {
    // The last line may lack a newline; find then gives npos, which is cut to the length. For
    // "image/png\nTEXT" the first pass removes 10 characters and the second the remaining 4.
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = trim(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line == "UTF8_STRING" || line == "STRING" || line == "TEXT" || line.starts_with("text/plain"))
      return std::nullopt;  // the text field pastes it
    // Only noted and not acted on yet, since a text type later in the list still rules the picture
    // out.
    image |= line.starts_with("image/");
  }
  if (!image) return std::nullopt;
  // Owners of other picture types usually convert on request.
  std::optional<std::string> bytes = run("image/png", MAX_CLIPBOARD_BYTES);
  // An image type was offered, so failing to fetch it, also for being over the size cap, gives an
  // empty Picture; the caller can tell this from a clipboard without a picture.
  if (!bytes) return Picture{};
  auto picture = decode_picture(*bytes);
  if (!picture) return Picture{};
  return std::move(*picture);
}

}  // namespace brinvel::platform
