#include "tools/linecam-grab/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace linecam::grab {

std::string format_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

std::string format_csv(const std::vector<Capture> &captures) {
  std::string out = "time";
  // Appended piece by piece: GCC 12 at -O3 misreports `"," + std::to_string(x)` (-Wrestrict).
  for (int p = 0; p < kPixels; ++p) {
    out += ",p";
    out += std::to_string(p);
  }
  out += '\n';
  for (const Capture &c : captures) {
    out += format_time(c.time);
    for (std::uint16_t v : c.frame) {
      out += ',';
      out += std::to_string(v);
    }
    out += '\n';
  }
  return out;
}

FrameStats frame_stats(const Frame &frame) {
  FrameStats s;
  s.min = s.max = frame[0];
  long sum = 0;
  for (int p = 0; p < kPixels; ++p) {
    const int v = frame[static_cast<std::size_t>(p)];
    sum += v;
    if (v < s.min) s.min = v, s.min_pixel = p;
    if (v > s.max) s.max = v, s.max_pixel = p;
  }
  s.mean = static_cast<double>(sum) / kPixels;
  return s;
}

std::string format_stats(int number, const FrameStats &s) {
  char buf[120];
  std::snprintf(buf, sizeof buf, "frame %d: min %d at pixel %d, max %d at pixel %d, mean %.2f", number, s.min,
                s.min_pixel, s.max, s.max_pixel, s.mean);
  return buf;
}

namespace {

std::string errno_text() { return std::strerror(errno); }

// The mode a newly created file gets (0666 less the umask); mkstemp makes 0600.
mode_t new_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

bool write_file_atomically(const std::string &path, const FileFiller &fill, std::string &error) {
  const std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string name = ".";
  name += target.filename().string();
  name += ".tmp-XXXXXX";
  std::string tmp = (dir / name).string();
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    error = path + ": cannot create a file in " + dir.string() + ": " + errno_text();
    return false;
  }
  ::fchmod(fd, new_file_mode());
  ::close(fd);
  auto discard = [&] { ::unlink(tmp.c_str()); };

  std::string why;
  if (!fill(tmp, why)) {
    error = path + ": " + why;
    discard();
    return false;
  }
  const int sync_fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (sync_fd < 0 || ::fsync(sync_fd) != 0) {
    error = path + ": cannot write: " + errno_text();
    if (sync_fd >= 0) ::close(sync_fd);
    discard();
    return false;
  }
  ::close(sync_fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    error = path + ": cannot replace: " + errno_text();
    discard();
    return false;
  }
  return true;
}

bool write_text_atomically(const std::string &path, const std::string &content, std::string &error) {
  return write_file_atomically(
      path,
      [&](const std::string &tmp, std::string &why) {
        std::FILE *f = std::fopen(tmp.c_str(), "wb");
        if (f == nullptr) {
          why = "cannot write: " + errno_text();
          return false;
        }
        const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
        const int saved = errno;
        if (std::fclose(f) != 0 || !ok) {
          why = "cannot write: " + std::string(std::strerror(ok ? errno : saved));
          return false;
        }
        return true;
      },
      error);
}

}  // namespace linecam::grab
