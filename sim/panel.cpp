/*
 * Gathers an I2C transaction's bytes from start to stop, and unpacks page memory into a pixel
 * image.
 */
#include "sim/panel.h"

namespace sim {

OledPanel::OledPanel(Scheduler &sched, Violations &violations) : sched_(sched), violations_(violations) {}

void OledPanel::power_on() {
  on_ = false;
  for (auto &page : memory_) page.fill(0);
  current_.clear();
}

void OledPanel::i2c_start(bool) { current_.clear(); }
void OledPanel::i2c_write(std::uint8_t byte) { current_.push_back(byte); }
void OledPanel::i2c_stop() { transactions_.push_back(current_); }

OledPanel::Image OledPanel::image() const {
  Image img{};
  if (!on_) return img;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // Row 11 is bit 3 of page 1. first_column_ can be at most 36: 36 + 95 = 131, the last
      // column.
      img[y][x] = (memory_[y / 8][first_column_ + x] >> (y % 8)) & 1u;
    }
  }
  return img;
}

}  // namespace sim
