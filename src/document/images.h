// Images in texts: a picked, pasted or dropped image is stored in the folder
// "medier" beside the open text and answered as a relative link. HEIC, HEIF
// and TIFF become upright JPEG on the way in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/result.h"

namespace penvik {

// The largest image accepted: 50 MiB.
inline constexpr std::uint64_t kMaxImageBytes = 52'428'800;

// The slug of a name: lower-cased, letters and digits kept, every other run
// one "-" (none at the start or the end), at most 40 characters.
std::string image_slug(std::string_view text);

// A free name in the media folder: "<text slug>-<n>-<image slug>.<ext>" with
// the first n that no entry of the folder uses yet.
std::string next_image_name(const std::filesystem::path& media, std::string_view text_stem,
                            std::string_view image_stem, std::string_view extension);

// The orientation tag (1-8) of an EXIF block in TIFF form ("II*\0" or
// "MM\0*" first); 1 when there is none or the block is damaged.
int exif_orientation(std::string_view tiff);

// A HEIC, HEIF or TIFF image as upright JPEG bytes, or the decoder's error.
struct ConvertError {
  bool codec_missing = false;
  std::string text;
};
std::expected<std::string, ConvertError> heic_to_jpeg(std::string_view bytes);

// The decoded value of a percent-encoded request header, or the message of
// a call that came without it.
Result<std::string> image_headers(const std::map<std::string, std::string>& headers,
                                  std::string_view name);

// Stores the image beside the open text; the link "medier/<name>" or one
// finished message.
Result<std::string> insert_image(const std::filesystem::path& text, std::string_view image_name,
                                 std::string bytes);

// "save_image", "pick_image" and "save_offered_image".
void register_image_commands();

}  // namespace penvik
