// PNG images in memory, for HTTP replies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace linecam::web {

// An 8-bit greyscale image, `width` x `height`, rows top first. Throws std::runtime_error.
std::string encode_grey_png(const std::vector<std::uint8_t> &pixels, int width, int height);

}  // namespace linecam::web
