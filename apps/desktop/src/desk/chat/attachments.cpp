/*
 * Turns files and pasted pixels into chat attachments, each a name with its content as text. A
 * text file is kept as it is; a picture is decoded, scaled down if too large and stored as a
 * base64 data URL. Files are checked for type and size before they are read, pasted pixels for
 * their length, and both picture routes then meet in prepare_image_attachment. A failure shows a
 * notice and adds nothing, and the remaining paths of a batch are still tried.
 */
#include "desk/chat/attachments.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>

#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"
#include "desk/mod/desk.h"
#include "desk/mod/notices.h"

namespace brinvel {

namespace {

constexpr std::string_view PICTURE_EXTENSIONS[] = {"png", "jpg", "gif", "jpeg", "webp"};

void attach_one(Desk& desk, const std::string& path) {
  const fs::path p(path);
  const std::string name = sanitize_utf8(p.filename().native());
  std::string ext = p.extension().native();
  // Drops the dot and lowers the case, so "photo.PNG" gives "png". The extension only picks the
  // route and the size cap; the content must still decode as a picture or be valid UTF-8.
  if (!ext.empty()) ext = to_lower(sanitize_utf8(std::string_view(ext).substr(1)));
  const bool picture = std::ranges::find(PICTURE_EXTENSIONS, ext) != std::end(PICTURE_EXTENSIONS);
  auto cannot_read = [&](std::string_view why) { show_notice_owned(desk, fmt::format("Couldn't read {}: {}", name, why)); };

  // Look before reading: a FIFO or a device would never end, a huge log
  // would fill memory.
  if (auto refusal = nul_path_refusal(path)) return cannot_read("a path cannot hold a NUL byte");
  // stat follows symbolic links, so a link to a regular file is accepted.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return cannot_read(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return cannot_read(NOT_A_REGULAR_FILE);
  const uint64_t size = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
  const size_t cap = picture ? MAX_PICTURE_FILE_BYTES : MAX_TEXT_FILE_BYTES;
  auto too_big = [&] {
    show_notice_owned(desk, picture ? fmt::format("Couldn't open {}: the file is over 64 MB", name)
                                    : fmt::format("{} is over 512 KB", name));
  };
  if (size > cap) return too_big();
  // The cap holds again while reading, in case the file grew meanwhile.
  auto bytes = read_regular_file(p, cap);
  // A directory can take the file's place after the stat; its error is reworded to match the check
  // above.
  if (!bytes) return cannot_read(bytes.error() == errno_text(EISDIR) ? std::string(NOT_A_REGULAR_FILE) : bytes.error());
  if (bytes->size() > cap) return too_big();

  if (picture) {
    auto decoded = platform::decode_picture(*bytes);
    if (!decoded) return show_notice_owned(desk, fmt::format("Couldn't open {}: {}", name, decoded.error()));
    // Frees the file's bytes before scaling and encoding need buffers of their own; clear() alone
    // would keep the capacity.
    bytes->clear();
    bytes->shrink_to_fit();
    return prepare_image_attachment(desk, name, *decoded);
  }
  if (!is_valid_utf8(*bytes)) return show_notice_owned(desk, fmt::format("{} isn't a text file or image", name));
  desk.attachments.push_back({name, std::move(*bytes)});
}

}  // namespace

// Fits both sides within MAX_PICTURE_SIDE, keeps the proportions and never enlarges. A picture
// four times the limit wide and 1 pixel high gets a scale of 0.25; its height rounds to 0 and is
// raised to 1.
PictureSize attachment_size(int width, int height) {
  if (std::max(width, height) <= MAX_PICTURE_SIDE) return {width, height};
  const double s = std::min(static_cast<double>(MAX_PICTURE_SIDE) / width, static_cast<double>(MAX_PICTURE_SIDE) / height);
  return {std::max(1, static_cast<int>(std::lround(width * s))), std::max(1, static_cast<int>(std::lround(height * s)))};
}

void attach_file(Desk& desk, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) attach_one(desk, path);
}

void prepare_image_attachment(Desk& desk, const std::string& name, platform::PictureView image) {
  const PictureSize to = attachment_size(image.width, image.height);
  std::optional<platform::Picture> scaled;
  if (to.width != image.width || to.height != image.height) scaled = platform::resize_lanczos3(image, to.width, to.height);
  // The view refers to pixels owned by `scaled` or by the caller, so `scaled` must live until
  // encoding is done.
  const platform::PictureView pic = scaled ? platform::PictureView(*scaled) : image;
  auto cannot_attach = [&](const std::string& why) {
    show_notice_owned(desk, fmt::format("Couldn't attach {}: {}", name, why));
  };
  auto encoded = platform::encode_png(pic);
  if (!encoded) return cannot_attach(encoded.error());
  std::string_view type = "image/png";
  // PNG is tried first because it loses nothing; JPEG replaces it only when the PNG is over the
  // limit.
  if (encoded->size() > MAX_PNG_BYTES) {
    encoded = platform::encode_jpeg(pic, JPEG_QUALITY);
    if (!encoded) return cannot_attach(encoded.error());
    type = "image/jpeg";
  }
  std::string content = fmt::format("data:{};base64,", type);
  // Base64 writes 4 characters for every 3 bytes begun: 10 bytes give (10 + 2) / 3 * 4 = 16.
  // Reserving that avoids regrowing a large string.
  content.reserve(content.size() + (encoded->size() + 2) / 3 * 4);
  base64_encode_append(content, *encoded);
  desk.attachments.push_back({name, std::move(content)});
}

void prepare_image_attachment(Desk& desk, const std::string& name, int width, int height,
                              const std::vector<uint8_t>& rgba) {
  prepare_image_attachment(desk, name, platform::PictureView(width, height, rgba));
}

void attach_pasted_image(Desk& desk, int width, int height, const std::vector<uint8_t>& rgba) {
  // 64-bit: a huge declared size must not wrap round to something small.
  const uint64_t need = static_cast<uint64_t>(std::max(width, 0)) * static_cast<uint64_t>(std::max(height, 0)) * 4;
  // Four bytes per pixel: 100 by 50 needs 20,000. A zero or negative side makes the need 0 and is
  // refused, and a short buffer is refused before anything reads beyond its end.
  if (need == 0 || rgba.size() < need) return show_notice(desk, "Couldn't read the pasted image");
  // The number comes from the current count of attachments of any kind, so with two present the
  // name is pasted-3.png.
  prepare_image_attachment(desk, fmt::format("pasted-{}.png", desk.attachments.size() + 1), width, height, rgba);
}

}  // namespace brinvel
