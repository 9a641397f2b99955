// The web page's logic analyser on the server: the recorder of the last seconds of pins, UART0,
// I2C and handlers (tools/lib/observe/logic.h), its routes, and the firmware's exposure text.
//
//   GET  /api/logic?last=NS&columns=N        the last NS nanoseconds of simulated time
//   GET  /api/logic?from=NS&to=NS&columns=N  a range (both in ns of simulated time)
//   POST /api/logic {"frozen": true|false}   stop or resume recording; the reply is the state
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tools/lib/observe/logic.h"
#include "tools/lib/web/server.h"

namespace sim {
class Board;
}

namespace linecam {

class Recorders;

class WebLogic {
 public:
  // Attaches to the board (and through `recorders`, on the Cortex-M3 core, to its handlers).
  WebLogic(sim::Board &board, Recorders &recorders, std::uint8_t panel_address, sim::I2cSlave *i2c_inner);
  void routes(web::Server &server);
  // The run loop, between slices.
  void advance(sim::Time now);

 private:
  observe::LogicRecorder logic_;
  Recorders &recorders_;
};

// The five characters of the exposure text the firmware keeps (ExposureString), as the
// processor left them: the host build's variable or the image's by its symbol.
std::string firmware_exposure_text(sim::Board &board);

}  // namespace linecam
