// The OLED panel's display controller: an I2C slave at 0x3D, 132 columns x 2 pages of display
// memory, of which 96 columns are visible from controller column 36 (OSRAM) or 4 (RIT).
// (Skeleton: keeps transactions only. The full model -- stream parsing, cursor, on/off, the
// rendered 96 x 16 image, malformed-stream reports -- is being written.)
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/i2c.h"

namespace sim {

class OledPanel : public I2cSlave {
 public:
  static constexpr int kWidth = 96;
  static constexpr int kHeight = 16;
  using Image = std::array<std::array<bool, kWidth>, kHeight>;  // [row][column], true = lit

  OledPanel(Scheduler &sched, Violations &violations);

  void i2c_start(bool read) override;
  void i2c_write(std::uint8_t byte) override;
  void i2c_stop() override;

  void set_first_column(int column) { first_column_ = column; }  // 36 OSRAM, 4 RIT
  // What a person sees: all dark while the panel is off.
  Image image() const;
  bool on() const { return on_; }
  // Every completed transaction's bytes, in order (bounded).
  const std::vector<std::vector<std::uint8_t>> &transactions() const { return transactions_; }
  void clear_transactions() { transactions_.clear(); }
  void power_on();  // the panel's own power-up state (memory dark, panel off)

 protected:
  Scheduler &sched_;
  Violations &violations_;
  int first_column_ = 36;
  bool on_ = false;
  std::vector<std::uint8_t> current_;
  std::vector<std::vector<std::uint8_t>> transactions_;
  std::array<std::array<std::uint8_t, 132>, 2> memory_{};
};

}  // namespace sim
