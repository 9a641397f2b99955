/*
 * Puts a logic recorder behind HTTP routes and ties the recorders' sinks to whether it is
 * recording. The constructor registers the recorder with the sinks off; each advance from the loop
 * moves it on in time and then switches the sinks to match. The routes call the recorder directly
 * instead of queueing work for the loop. A separate helper reads the firmware's exposure text for
 * the state snapshot.
 */
#include "tools/linecam-sim/web_logic.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "app/camera.h"
#include "sim/board/board.h"
#include "sim/cpu/armv7m/arm_core.h"
#include "tools/linecam-sim/recorders.h"

namespace linecam {

namespace {

// A query parameter as a non-negative integer, or nullopt when absent; throws on a bad one.
std::optional<std::uint64_t> number(const web::Request &req, const std::string &name) {
  const std::string text = req.param(name);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Refuses "12ms" for its tail, "-1" for its sign and numbers beyond 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) throw std::invalid_argument(name + ": a whole number");
  return v;
}

}  // namespace

WebLogic::WebLogic(sim::Board &board, Recorders &recorders, std::uint8_t panel_address, sim::I2cSlave *i2c_inner)
    : logic_(board, panel_address, i2c_inner), recorders_(recorders) {
  recorders.add_sink(&logic_);
  recorders.sinks_active(false);  // until a page looks
}

void WebLogic::advance(sim::Time now) {
  logic_.advance(now);
  recorders_.sinks_active(logic_.recording());
}

void WebLogic::routes(web::Server &server) {
  server.get("/api/logic", [this](const web::Request &req) {
    try {
      // Capped while still 64 bits wide, so 5000000000 becomes 4000 before the cast to int.
      const int columns = static_cast<int>(std::min<std::uint64_t>(number(req, "columns").value_or(800), 4000));
      if (auto last = number(req, "last")) {
        return web::Reply{200, "application/json", logic_.json_last(*last * sim::kNanosecond, columns), ""};
      }
      const auto from = number(req, "from"), to = number(req, "to");
      // Tests presence, not value, so from=0 is valid; equal ends are refused as an empty range.
      if (!from || !to || *to <= *from) return web::error_reply(400, "give last=NS, or from=NS and to=NS (to after from)");
      return web::Reply{200, "application/json",
                        logic_.json(*from * sim::kNanosecond, *to * sim::kNanosecond, columns), ""};
    } catch (const std::invalid_argument &e) {
      return web::error_reply(400, e.what());
    }
  });
  server.post("/api/logic", [this](const web::Request &req) {
    const nlohmann::json j = nlohmann::json::parse(req.body, nullptr, false);
    // Text that fails to parse yields a discarded value, which is not an object either.
    if (!j.is_object() || !j.contains("frozen") || !j["frozen"].is_boolean()) {
      return web::error_reply(400, "a JSON object {\"frozen\": true or false}");
    }
    logic_.set_frozen(j["frozen"].get<bool>());
    return web::Reply{200, "application/json", nlohmann::json{{"frozen", logic_.frozen()}}.dump(), ""};
  });
}

std::string firmware_exposure_text(sim::Board &board) {
  std::string s;
  if (board.core_kind() == sim::CoreKind::kArm) {
    // The cast holds only because core_kind was checked first.
    auto &core = static_cast<sim::ArmCore &>(board.core());
    const std::uint32_t addr = core.address_of("ExposureString");
    for (std::uint32_t i = 0; i < 5; ++i) s.push_back(static_cast<char>(core.peek(addr + i, 1)));
  } else {
    for (int i = 0; i < 5; ++i) s.push_back(static_cast<char>(ExposureString[i]));
  }
  for (char &c : s) {
    // Keeps five characters and plain ASCII: dump() in the state snapshot throws on invalid UTF-8.
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = ' ';
  }
  return s;
}

}  // namespace linecam
