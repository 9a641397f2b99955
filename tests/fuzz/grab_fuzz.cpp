// libFuzzer target for linecam-grab's dump parser and the framing of the received stream.
//
// Besides memory and undefined-behaviour errors (the target is built with ASan and UBSan) it
// checks what must hold for any input:
//  - the dump format is canonical: an accepted input is exactly the dump of the frame it
//    yields, so nothing malformed gets through;
//  - a rejection names a location inside the input (or its end) and says what was wrong;
//  - the framing never reports a dump longer than the bytes it was given, and finds an
//    accepted dump whole, however the stream continues.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/lib/dump.h"

using namespace linecam::grab;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char *>(data), size);

  const DumpResult r = parse_dump(in);
  check(r.ok() != r.error.has_value());
  if (r.ok()) {
    check(format_dump(*r.frame) == in);
    check(dump_extent(in) == in.size());
    const std::string next = std::string(in) + "\r\nPress ENTER to display most recent data from the buffer.\r\n";
    check(dump_extent(next) == in.size());
  } else {
    const DumpError &e = *r.error;
    check(e.offset <= in.size());
    check(e.row >= 0 && e.row <= kChartRows + 1);
    check(e.column >= -1 && e.column <= kPixels);
    check(!e.what.empty());
    check(!describe_location(e).empty());
  }

  if (const auto n = dump_extent(in)) check(*n <= in.size() && *n <= kMaxDumpBytes);
  if (const auto p = find_prompt(in)) check(*p <= in.size() && *p >= kPromptText.size() + 2);
  return 0;
}
