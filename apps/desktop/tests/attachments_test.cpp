// Attachments from files the test makes: routing by extension, decoding by
// content, scaling, PNG or JPEG, text files, and every refusal's notice.
// Each picture is checked by decoding its data URL back.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/encode.h>
#include <zlib.h>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "desk/chat/attachments.h"
#include "desk/chat/chat_composer.h"
#include "desk/mod/desk.h"
#include "platform/picture.h"
#include "support/temp_home.h"

using namespace brinvel;
using brinvel::platform::Picture;
using brinvel::testing::TempHomeTest;
namespace fs = std::filesystem;

namespace {

// A flat colour compresses to a tiny PNG, so pictures made here stay far below the size at which
// PNG gives way to JPEG. The alpha is straight: the colour bytes are the same whatever its value.
Picture solid(int w, int h, uint8_t alpha = 255) {
  Picture p{w, h, {}};
  p.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < p.rgba.size(); i += 4) {
    p.rgba[i] = 200;
    p.rgba[i + 1] = 120;
    p.rgba[i + 2] = 40;
    p.rgba[i + 3] = alpha;
  }
  return p;
}

// Random colour bytes barely compress, so the encoded size follows the pixel count: 1500 x 1000
// gives about 4.5 MB of colour, past the 3 MiB limit. The fixed seed makes the same picture on
// every run.
Picture noise(int w, int h, uint8_t alpha, unsigned seed = 7) {
  Picture p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  std::mt19937 rng(seed);
  for (size_t i = 0; i < p.rgba.size(); i += 4) {
    const uint32_t r = rng();
    p.rgba[i] = r & 0xff;
    p.rgba[i + 1] = (r >> 8) & 0xff;
    p.rgba[i + 2] = (r >> 16) & 0xff;
    p.rgba[i + 3] = alpha;
  }
  return p;
}

// A small picture with transparent corners.
Picture transparent_corners() {
  // Four corners of 5 x 5 become transparent, 100 of the 400 pixels; their colour bytes stay.
  Picture p = solid(20, 20);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x)
      if ((x < 5 || x >= 15) && (y < 5 || y >= 15)) p.rgba[(y * 20 + x) * 4 + 3] = 0;
  return p;
}

std::string png_of(const Picture& p) { return platform::encode_png(p).value(); }

// PNG stores its integers with the high byte first: 50000 is 0x0000C350 and comes out as 00 00 C3
// 50.
std::string be32(uint32_t v) {
  std::string out;
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
  return out;
}

// Takes the four-letter type and the data joined, because the CRC covers both while the length
// field counts the data alone. For IHDR, 17 bytes come in and the length says 13. The argument
// must hold at least the four type letters, or the subtraction wraps.
std::string png_chunk(const std::string& type_and_data) {
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type_and_data.data()), static_cast<uInt>(type_and_data.size()));
  return be32(static_cast<uint32_t>(type_and_data.size() - 4)) + type_and_data + be32(static_cast<uint32_t>(crc));
}

// A PNG whose header declares w x h, with a token of pixel data after it.
std::string png_header(uint32_t w, uint32_t h) {
  // The pieces with NUL bytes are built with explicit lengths, since a plain literal would end at
  // its first NUL. The CRCs are correct, so the declared size is what a decoder has to object to.
  return "\x89PNG\r\n\x1a\n" + png_chunk("IHDR" + be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5)) +
         png_chunk("IDAT" + std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + png_chunk("IEND");
}

// A two-frame GIF: red, then blue.
std::string animated_gif() {
  std::string out;
  // giflib hands each block of output to this callback; UserData is the string pointer given to
  // EGifOpen. Returning n reports the whole block as written.
  auto writer = [](GifFileType* g, const GifByteType* b, int n) {
    static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(b), static_cast<size_t>(n));
    return n;
  };
  int err = 0;
  GifFileType* gif = EGifOpen(&out, writer, &err);
  GifColorType colors[2] = {{255, 0, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(2, colors);
  // Graphics control extensions belong to GIF89a, and the version goes out with the screen
  // descriptor, so it must be chosen before that call.
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, 6, 4, 1, 0, map);
  for (int frame = 0; frame < 2; ++frame) {
    // The two middle bytes are the frame delay in hundredths of a second, low byte first: 10 means
    // 100 ms. The block has to precede the image it applies to.
    const GifByteType gcb[4] = {0, 10, 0, 0};
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gcb);
    EGifPutImageDesc(gif, 0, 0, 6, 4, false, nullptr);
    // Every pixel in the row is the frame number used as a palette index: 0 is red, 1 is blue.
    std::vector<GifPixelType> line(6, static_cast<GifPixelType>(frame));
    for (int y = 0; y < 4; ++y) EGifPutLine(gif, line.data(), 6);
  }
  // Closing writes the trailer, so it must happen before the string is returned. giflib made its
  // own copy of the map, which leaves this one for us to free.
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

// Lossless coding cannot shrink the noise much: 2200 x 1600 pixels with three random bytes each
// come to about 10.5 million bytes, just over the 10 million its case requires.
std::string big_webp() {
  const Picture p = noise(2200, 1600, 255, 3);
  uint8_t* out = nullptr;
  // The stride is in bytes, so a row of 2200 pixels is 8800. The library allocates the output,
  // which is copied into a string and then released with WebPFree.
  const size_t n = WebPEncodeLosslessRGBA(p.rgba.data(), p.width, p.height, p.width * 4, &out);
  std::string s(reinterpret_cast<const char*>(out), n);
  WebPFree(out);
  return s;
}

// The decoded data URL of an image attachment.
struct Decoded {
  std::string type;
  Picture picture;
};
// Uses EXPECT because ASSERT cannot be used in a function that returns a value. In
// "data:image/png;base64,..." the comma is at 21, so the 7 characters from 14 are ";base64" and
// the type is the 9 characters from 5, "image/png".
Decoded decode_url(const std::string& url) {
  const size_t comma = url.find(',');
  EXPECT_TRUE(url.starts_with("data:image/") && comma != std::string::npos) << url.substr(0, 40);
  std::string b64 = url.substr(comma + 1);
  EXPECT_EQ(url.substr(comma - 7, 7), ";base64");
  // Data URLs use the standard base64 alphabet with padding; this turns the text into the unpadded
  // URL-safe form for base64url_decode.
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  auto bytes = base64url_decode(b64);
  EXPECT_TRUE(bytes);
  auto picture = platform::decode_picture(bytes.value_or(""));
  EXPECT_TRUE(picture) << picture.error();
  return {url.substr(5, comma - 5 - 7), picture.value_or(Picture{})};
}

bool has_alpha(const Picture& p) {
  for (size_t i = 3; i < p.rgba.size(); i += 4)
    if (p.rgba[i] != 255) return true;
  return false;
}

// What one case must leave on the desk. An empty type means the first attachment is compared as
// text. The notice is matched as a prefix, and one ending in ": " must be followed by some reason,
// whose wording is left open.
struct Expect {
  std::vector<std::string> names;  // attachments, in order
  std::string type;                // of the first, for a picture
  int width = 0, height = 0;
  bool alpha = false;
  std::string text;                // content of the first, for a text file
  std::string notice;              // the last notice, or empty for none
};

struct Case {
  // Also names the case's directory, so labels must be unique and free of slashes.
  const char* label;
  // Makes the files in `dir` and returns the paths to attach.
  std::function<std::vector<std::string>(const fs::path& dir)> make;
  Expect want;
};

// Returns the path so that a case can write a file and list it in one expression. A failed write
// is recorded, but the path is still returned.
std::string write(const fs::path& path, const std::string& bytes) {
  EXPECT_TRUE(write_file_atomic(path, bytes));
  return path.string();
}

const std::vector<Case>& cases() {
  // Expected sizes cap the longer side at 1568 and scale the other with it, never below 1: 3136 x
  // 1000 gives 1568 x 500, 1569 x 10 gives 9.99, rounded to 10, and 1 x 4000 gives 0.39, held at
  // 1. Text may be exactly 524,288 bytes, but not one more.
  static const std::vector<Case> table = {
      {"capital extension",
       [](const fs::path& d) { return std::vector{write(d / "Shot.PNG", png_of(solid(40, 30)))}; },
       {{"Shot.PNG"}, "image/png", 40, 30}},
      {"wide picture scaled",
       [](const fs::path& d) { return std::vector{write(d / "wide.png", png_of(solid(3136, 1000)))}; },
       {{"wide.png"}, "image/png", 1568, 500}},
      {"1568 square unchanged",
       [](const fs::path& d) { return std::vector{write(d / "sq.png", png_of(solid(1568, 1568)))}; },
       {{"sq.png"}, "image/png", 1568, 1568}},
      {"1569 x 10",
       [](const fs::path& d) { return std::vector{write(d / "thin.png", png_of(solid(1569, 10)))}; },
       {{"thin.png"}, "image/png", 1568, 10}},
      {"1 x 4000 keeps one column",
       [](const fs::path& d) { return std::vector{write(d / "tall.png", png_of(solid(1, 4000)))}; },
       {{"tall.png"}, "image/png", 1, 1568}},
      {"noise over 3 MiB becomes JPEG without alpha",
       [](const fs::path& d) { return std::vector{write(d / "noise.png", png_of(noise(1500, 1000, 128)))}; },
       {{"noise.png"}, "image/jpeg", 1500, 1000, false}},
      {"small transparent PNG keeps alpha",
       [](const fs::path& d) { return std::vector{write(d / "t.png", png_of(transparent_corners()))}; },
       {{"t.png"}, "image/png", 20, 20, true}},
      {"text of 524288 bytes",
       [](const fs::path& d) { return std::vector{write(d / "a.log", std::string(524'288, 'a'))}; },
       {{"a.log"}, "", 0, 0, false, std::string(524'288, 'a')}},
      {"text of 524289 bytes",
       [](const fs::path& d) { return std::vector{write(d / "b.log", std::string(524'289, 'a'))}; },
       {{}, "", 0, 0, false, "", "b.log is over 512 KB"}},
      {"10 MB WebP",
       [](const fs::path& d) {
         // The size is checked here so that the case cannot quietly turn into one about a small
         // file. Scaling gives 1600 x 1568 / 2200 = 1140 rows.
         const std::string webp = big_webp();
         EXPECT_GE(webp.size(), 10'000'000u);
         return std::vector{write(d / "photo.webp", webp)};
       },
       {{"photo.webp"}, "image/jpeg", 1568, 1140}},
      {"Latin-1 text",
       [](const fs::path& d) { return std::vector{write(d / "caf.txt", "caf\xe9 cr\xe8me\n")}; },
       {{}, "", 0, 0, false, "", "caf.txt isn't a text file or image"}},
      {"PNG named .txt",
       [](const fs::path& d) { return std::vector{write(d / "pic.txt", png_of(solid(4, 4)))}; },
       {{}, "", 0, 0, false, "", "pic.txt isn't a text file or image"}},
      {"second of three missing",
       [](const fs::path& d) {
         // two.md is named but never written. The file after it must still be attached, and its
         // success must not clear the notice.
         return std::vector{write(d / "one.md", "one"), (d / "two.md").string(), write(d / "three.md", "three")};
       },
       {{"one.md", "three.md"}, "", 0, 0, false, "one", "Couldn't read two.md: No such file or directory"}},
      {"JPEG named .png",
       [](const fs::path& d) {
         return std::vector{write(d / "photo.png", platform::encode_jpeg(solid(64, 48), 90).value())};
       },
       {{"photo.png"}, "image/png", 64, 48}},
      {"truncated PNG",
       [](const fs::path& d) {
         // Noise makes the pixel data the bulk of the file, so the cut falls there and the header
         // survives.
         const std::string png = png_of(noise(64, 64, 255));
         return std::vector{write(d / "cut.png", png.substr(0, png.size() / 2))};
       },
       {{}, "", 0, 0, false, "", "Couldn't open cut.png: "}},
      // A cut JPEG decodes with its missing part grey, and libjpeg only warns.
      {"truncated JPEG",
       [](const fs::path& d) {
         const std::string jpeg = platform::encode_jpeg(noise(64, 64, 255), 90).value();
         return std::vector{write(d / "cut.jpg", jpeg.substr(0, jpeg.size() * 3 / 5))};
       },
       {{}, "", 0, 0, false, "", "Couldn't open cut.jpg: the picture is damaged (Premature end of JPEG file)"}},
      {"truncated GIF",
       [](const fs::path& d) {
         // A third of the file ends before the first frame is complete, so there is no whole frame
         // to show.
         const std::string gif = animated_gif();
         return std::vector{write(d / "cut.gif", gif.substr(0, gif.size() / 3))};
       },
       {{}, "", 0, 0, false, "", "Couldn't open cut.gif: "}},
      {"truncated WebP",
       [](const fs::path& d) {
         const Picture p = noise(64, 64, 255, 5);
         uint8_t* out = nullptr;
         const size_t n = WebPEncodeLosslessRGBA(p.rgba.data(), p.width, p.height, p.width * 4, &out);
         std::string webp(reinterpret_cast<const char*>(out), n);
         WebPFree(out);
         return std::vector{write(d / "cut.webp", webp.substr(0, webp.size() / 2))};
       },
       {{}, "", 0, 0, false, "", "Couldn't open cut.webp: "}},
      {"animated GIF gives its first frame",
       [](const fs::path& d) { return std::vector{write(d / "anim.gif", animated_gif())}; },
       {{"anim.gif"}, "image/png", 6, 4}},
      {"FIFO",
       [](const fs::path& d) {
         // The .png name sends the pipe down the picture route. A plain open for reading would
         // wait there for a writer.
         const fs::path p = d / "pipe.png";
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
         return std::vector{p.string()};
       },
       {{}, "", 0, 0, false, "", "Couldn't read pipe.png: not a regular file"}},
      {"directory",
       [](const fs::path& d) {
         fs::create_directories(d / "folder");
         return std::vector{(d / "folder").string()};
       },
       {{}, "", 0, 0, false, "", "Couldn't read folder: not a regular file"}},
      {"header declaring 50000 x 50000",
       [](const fs::path& d) { return std::vector{write(d / "bomb.png", png_header(50'000, 50'000))}; },
       {{}, "", 0, 0, false, "", "Couldn't open bomb.png: the picture is too large (50000 x 50000)"}},
      {"10 GB log refused from its size",
       [](const fs::path& d) {
         const fs::path p = d / "huge.log";
         // resize_file needs an existing file, so an empty one is made first. The 64-bit operand
         // below keeps the shift from overflowing an int.
         std::ofstream(p).close();
         fs::resize_file(p, uint64_t{10} << 30);  // sparse
         return std::vector{p.string()};
       },
       {{}, "", 0, 0, false, "", "huge.log is over 512 KB"}},
      {"picture file over 64 MB",
       [](const fs::path& d) {
         const fs::path p = d / "vast.png";
         // The file starts with a valid 2 x 2 PNG and is then extended with zeros to one byte over
         // 64 MiB, so only its size can be the ground for refusal.
         write(p, png_of(solid(2, 2)));
         fs::resize_file(p, (uint64_t{64} << 20) + 1);
         return std::vector{p.string()};
       },
       {{}, "", 0, 0, false, "", "Couldn't open vast.png: the file is over 64 MB"}},
  };
  return table;
}

class AttachmentsTest : public TempHomeTest {};

}  // namespace

TEST_F(AttachmentsTest, FilesBecomeAttachmentsOrNotices) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    Desk desk;
    const fs::path dir = home() / "files" / c.label;
    fs::create_directories(dir);
    // Declared before the thread that refers to it: locals are destroyed in reverse order, so the
    // jthread is joined while the paths still exist.
    const std::vector<std::string> paths = c.make(dir);
    // Should a read block on a FIFO, a writer comes and goes after 20 s: the
    // case then fails with the wrong answer instead of hanging the suite.
    std::jthread unblock([&paths](std::stop_token stop) {
      // 400 waits of 50 ms make the 20 s. The stop request is seen between waits, so a normal case
      // is held up by about 50 ms at most.
      for (int i = 0; i < 400 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (stop.stop_requested()) return;
      // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody is reading, so this
      // thread cannot hang either. If a reader is waiting, the open releases it and the close
      // gives it end of file.
      for (const std::string& p : paths)
        if (fs::is_fifo(p))
          if (const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    });
    attach_file(desk, paths);
    unblock.request_stop();
    std::vector<std::string> names;
    for (const ImageAttachment& a : desk.attachments) names.push_back(a.name);
    EXPECT_EQ(names, c.want.names);
    if (c.want.notice.empty()) EXPECT_FALSE(desk.notice) << *desk.notice;
    else {
      ASSERT_TRUE(desk.notice);
      EXPECT_TRUE(desk.notice->starts_with(c.want.notice)) << *desk.notice;
      if (c.want.notice.ends_with(": ")) EXPECT_GT(desk.notice->size(), c.want.notice.size());
    }
    // A refused file leaves nothing to compare, so the case ends with its notice.
    if (desk.attachments.empty()) continue;
    const std::string& content = desk.attachments[0].content;
    if (c.want.type.empty()) {
      EXPECT_EQ(content, c.want.text);
      continue;
    }
    const Decoded back = decode_url(content);
    EXPECT_EQ(back.type, c.want.type);
    EXPECT_EQ(back.picture.width, c.want.width);
    EXPECT_EQ(back.picture.height, c.want.height);
    EXPECT_EQ(has_alpha(back.picture), c.want.alpha);
  }
}

TEST_F(AttachmentsTest, AnimatedGifFirstFrameAndScaledColours) {
  // The first frame is red; Lanczos3 in premultiplied colour keeps a flat
  // colour flat and a transparent edge from darkening.
  auto gif = platform::decode_picture(animated_gif());
  ASSERT_TRUE(gif) << gif.error();
  // The second frame is blue and would give 0 and 255 here.
  EXPECT_EQ(gif->rgba[0], 255);
  EXPECT_EQ(gif->rgba[2], 0);

  Picture half = solid(400, 100);
  for (int y = 0; y < 100; ++y)
    for (int x = 200; x < 400; ++x) half.rgba[(y * 400 + x) * 4 + 3] = 0;
  // Scaling by 4 moves the edge from column 200 to 50. Lanczos3 then reaches 12 source pixels each
  // way, so columns 47 to 49 mix in transparent ones.
  const Picture small = platform::resize_lanczos3(half, 100, 25);
  for (int x = 0; x < 50; ++x) {
    const uint8_t* px = &small.rgba[(12 * 100 + x) * 4];
    // A fully transparent pixel has no meaningful straight colour to compare.
    if (px[3] == 0) continue;
    EXPECT_NEAR(px[0], 200, 6) << x;  // straight colour stays where alpha fades
    EXPECT_NEAR(px[1], 120, 6) << x;
  }
}

// The same picture pasted twice gives two attachments with numbered names.
TEST_F(AttachmentsTest, PastedPictures) {
  Desk desk;
  const Picture p = solid(8, 8);
  attach_pasted_image(desk, p.width, p.height, p.rgba);
  attach_pasted_image(desk, p.width, p.height, p.rgba);
  ASSERT_EQ(desk.attachments.size(), 2u);
  EXPECT_EQ(desk.attachments[0].name, "pasted-1.png");
  EXPECT_EQ(desk.attachments[1].name, "pasted-2.png");
  EXPECT_FALSE(desk.notice);

  // 65537 x 65536 x 4 wraps to 262,144 in 32 bits: a bitmap of that many
  // bytes must still be refused.
  struct Bad {
    int w, h;
    size_t bytes;
  };
  // Besides the wrapping size: 8 x 8 needs 256 bytes and gets 255, a zero width is refused though
  // its 0 bytes fit, and a negative width is refused too. The notice is cleared before each so
  // that every refusal must set its own.
  for (Bad b : {Bad{65537, 65536, 262'144}, Bad{8, 8, 255}, Bad{0, 8, 0}, Bad{-4, 8, 16}}) {
    desk.notice.reset();
    attach_pasted_image(desk, b.w, b.h, std::vector<uint8_t>(b.bytes, 255));
    ASSERT_TRUE(desk.notice) << b.w;
    EXPECT_EQ(*desk.notice, "Couldn't read the pasted image");
  }
  EXPECT_EQ(desk.attachments.size(), 2u);
}

TEST_F(AttachmentsTest, MessageTextWithFiles) {
  const std::string picture = "data:image/png;base64,iVBORw0KGgo=";
  struct MessageCase {
    const char* label;
    std::string text;
    std::vector<ImageAttachment> list;
    std::string want_text;
    size_t want_images;
  };
  // The typed text is trimmed, but file contents are not: the newline ending "beta\n" leaves an
  // empty line before the closing tag. Text files keep their order with the picture taken out from
  // between them, and the blank line before a file block stays even when nothing was typed.
  const std::vector<MessageCase> table = {
      {"two text files and a picture",
       "  look at these \n",
       {{"a.txt", "alpha"}, {"p.png", picture}, {"b.md", "beta\n"}},
       "look at these\n\n<file name=\"a.txt\">\nalpha\n</file>\n\n<file name=\"b.md\">\nbeta\n\n</file>",
       1},
      {"a picture alone", "", {{"p.png", picture}}, "", 1},
      {"a text file alone", "", {{"n.txt", "note"}}, "\n\n<file name=\"n.txt\">\nnote\n</file>", 0},
  };
  for (const MessageCase& c : table) {
    SCOPED_TRACE(c.label);
    // Runs each message from both inputs. Building it empties the chosen input and the attachment
    // list, while the other input keeps its draft.
    for (bool code : {false, true}) {
      Desk desk;
      (code ? desk.code_input : desk.chat_input) = c.text;
      (code ? desk.chat_input : desk.code_input) = "other";
      desk.attachments = c.list;
      auto [text, images] = message_text_with_files(desk, code);
      EXPECT_EQ(text, c.want_text);
      ASSERT_EQ(images.size(), c.want_images);
      if (!images.empty()) EXPECT_EQ(images[0].name, "p.png");
      EXPECT_TRUE(desk.attachments.empty());
      EXPECT_EQ(code ? desk.code_input : desk.chat_input, "");
      EXPECT_EQ(code ? desk.chat_input : desk.code_input, "other");
    }
  }
}
