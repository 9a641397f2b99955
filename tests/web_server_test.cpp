// The web front end's server: which addresses it listens on, which requests it refuses, and
// the event stream that keeps several pages up to date.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tools/lib/cli.h"
#include "tools/lib/web/server.h"

namespace linecam::web {
namespace {

// Table test of parse_endpoint: an accepted text must give exactly this address and port, and a
// refused one must throw BadValue.
TEST(WebEndpoint, ParsesPortAndAddress) {
  struct Case {
    const char *text;
    bool ok;
    const char *address;
    int port;
  };
  const Case cases[] = {
      {"8080", true, "127.0.0.1", 8080},          // loopback unless an address is given
      {"0.0.0.0:8081", true, "0.0.0.0", 8081},    //
      {"localhost:80", true, "localhost", 80},    //
      {"[::1]:9000", true, "::1", 9000},          //
      {"0", true, "127.0.0.1", 0},                //
      {"::1:9000", false, "", 0},                 // IPv6 without brackets
      {":8080", false, "", 0},                    //
      {"65536", false, "", 0},                    //
      {"80a", false, "", 0},                      //
      {"", false, "", 0},                         //
      {"host:", false, "", 0},                    //
  };
  for (const Case &c : cases) {
    if (!c.ok) {
      EXPECT_THROW(parse_endpoint(c.text), BadValue) << c.text;
      // The address and port of a refused row are only fillers, so the comparisons below are
      // skipped.
      continue;
    }
    const Endpoint ep = parse_endpoint(c.text);
    EXPECT_EQ(ep.address, c.address) << c.text;
    EXPECT_EQ(ep.port, c.port) << c.text;
  }
}

TEST(WebGuard, HostHeaderMustNameThisServer) {
  struct Case {
    const char *bound;
    const char *host;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:8080", true},
      {"127.0.0.1", "localhost:8080", true},
      {"127.0.0.1", "LOCALHOST:8080", true},
      {"127.0.0.1", "[::1]:8080", true},
      {"127.0.0.1", "127.0.0.1:8081", false},     // another port
      {"127.0.0.1", "127.0.0.1", false},          // port 80 implied
      {"127.0.0.1", "evil.example:8080", false},  // a rebinding attacker's name
      {"127.0.0.1", "localhost.evil.example:8080", false},
      {"127.0.0.1", "127.attacker.example:8080", false},  // a name, though it begins like an address
      {"127.0.0.1", "127.0.0.1.attacker.example:8080", false},
      {"127.0.0.1", "127.0.0.9:8080", true},               // a loopback literal
      {"127.0.0.1", "127.1:8080", false},                  // not a dotted quad
      {"127.0.0.1", "[::ffff:7f00:1]:8080", false},
      {"localhost", "127.attacker.example:8080", false},
      {"127.attacker.example", "127.attacker.example:8080", true},  // the name it was told to bind
      {"127.0.0.1", "", false},
      {"127.0.0.1", "[::1:8080", false},
      {"camera.lan", "camera.lan:8080", true},
      {"camera.lan", "127.0.0.1:8080", false},
      {"0.0.0.0", "192.168.1.20:8080", true},     // any address literal of this machine
      {"0.0.0.0", "[fe80::1]:8080", true},
      {"0.0.0.0", "evil.example:8080", false},
  };
  for (const Case &c : cases) {
    Endpoint ep;
    ep.address = c.bound;
    // The configured port and the port argument agree here, so a row's result depends only on the
    // bound address and the Host text.
    ep.port = 8080;
    EXPECT_EQ(host_allowed(ep, 8080, c.host), c.allowed) << c.bound << " / Host: " << c.host;
  }
}

// Origin must match scheme, host and port: https or port 9999 is enough to be refused. With no
// Origin the Referer is judged instead, and with neither, a cross-site fetch_site still refuses. A
// request with none of the three passes, because command-line clients send none.
TEST(WebGuard, StateChangesOnlyFromThisOrigin) {
  struct Case {
    const char *origin, *referer, *fetch_site;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "", "same-origin", true},
      {"http://localhost:8080", "", "", true},
      {"", "", "", true},                                        // curl, scripts
      {"", "http://127.0.0.1:8080/sim.html", "", true},
      {"http://evil.example", "", "cross-site", false},
      {"http://evil.example", "", "", false},
      {"http://127.0.0.1:9999", "", "same-site", false},         // another program on this machine
      {"null", "", "", false},                                   // a sandboxed or file: page
      {"https://127.0.0.1:8080", "", "", false},
      {"", "http://evil.example/x", "", false},
      {"", "", "cross-site", false},
  };
  Endpoint ep;
  ep.port = 8080;
  for (const Case &c : cases) {
    EXPECT_EQ(origin_allowed(ep, 8080, c.origin, c.referer, c.fetch_site), c.allowed)
        << "Origin: " << c.origin << " Referer: " << c.referer << " Sec-Fetch-Site: " << c.fetch_site;
  }
}

// A page is represented by its own seq, which next() advances; 0 stands for one that has received
// nothing yet.
TEST(WebEvents, NewPageGetsSnapshotsThenLaterEventsInOrder) {
  EventHub hub;
  hub.publish("state", "1", true);
  hub.publish("state", "2", true);
  // The first pair is the increment for pages already following, the second the whole text so far
  // for a page that joins later.
  hub.publish_stream("serial", "\"a\"", "console", "\"a\"");
  std::uint64_t seq = 0;
  std::string out;
  ASSERT_TRUE(hub.next(seq, out, std::chrono::milliseconds(0)));
  EXPECT_EQ(out, "event: console\ndata: \"a\"\n\nevent: state\ndata: 2\n\n");  // latest only, no "serial"
  out.clear();
  // The page is now up to date, so it must get the increment "b" and not the full text "ab", which
  // would repeat the "a" it already has.
  hub.publish_stream("serial", "\"b\"", "console", "\"ab\"");
  hub.publish("state", "3", true);
  ASSERT_TRUE(hub.next(seq, out, std::chrono::milliseconds(0)));
  EXPECT_EQ(out, "event: serial\ndata: \"b\"\n\nevent: state\ndata: 3\n\n");
}

TEST(WebEvents, WaitingPageWakesOnPublishAndEndsOnClose) {
  EventHub hub;
  std::uint64_t seq = 0;
  std::string out;
  // Takes the page past its first call while the hub is still empty, so the next call has to wait
  // for an event.
  hub.next(seq, out, std::chrono::milliseconds(0));
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    hub.publish("frame", "[1]", true);
  });
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(hub.next(seq, out, std::chrono::seconds(10)));
  t.join();
  // Well under the 10 s limit of the wait, so the publish must have ended it and not the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(out, "event: frame\ndata: [1]\n\n");
  hub.close();
  out.clear();
  // False tells the caller that the stream is over, even though the wait was allowed 10 s.
  EXPECT_FALSE(hub.next(seq, out, std::chrono::seconds(10)));
}

TEST(WebEvents, PageFarBehindResumesFromSnapshots) {
  EventHub hub;
  std::uint64_t seq = 0;
  std::string out;
  hub.next(seq, out, std::chrono::milliseconds(0));
  // More events than the hub replays to a page that has fallen behind. The page must then get the
  // latest console and state once each, and none of the 2000 serial increments.
  for (int i = 0; i < 2000; ++i) hub.publish_stream("serial", "\"x\"", "console", "\"tail\"");
  hub.publish("state", "9", true);
  out.clear();
  ASSERT_TRUE(hub.next(seq, out, std::chrono::milliseconds(0)));
  EXPECT_EQ(out, "event: console\ndata: \"tail\"\n\nevent: state\ndata: 9\n\n");
}

}  // namespace
}  // namespace linecam::web
