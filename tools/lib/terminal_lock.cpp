/*
 * Claims a terminal for one opener and, when that fails, finds out who has it. lock_terminal()
 * tries the flock and then exclusive mode; a refusal leads to terminal_holders(), which looks for
 * the lock's owner in /proc/locks and falls back on scanning the open descriptors of other
 * processes. in_use_message() uses the same search when the open itself was refused.
 */
#include "tools/lib/terminal_lock.h"

#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace linecam {
namespace {

std::string process_name(const std::string &pid) {
  std::ifstream comm("/proc/" + pid + "/comm");
  std::string name;
  std::getline(comm, name);
  // The name is empty when the process has ended meanwhile or its entry cannot be read; the pid
  // alone still identifies it.
  return name.empty() ? "pid " + pid : name + " (pid " + pid + ")";
}

}  // namespace

std::string terminal_holders(const std::string &path) {
  struct stat want{};
  if (::stat(path.c_str(), &want) != 0) return "another program";
  const std::string self = std::to_string(::getpid());
  std::vector<std::string> found;
  // The flock's owner first: /proc/locks names it by the device file's inode
  // ("1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF").
  std::ifstream locks("/proc/locks");
  char node[64];
  // This is st_dev, the filesystem that holds the device node, and not the terminal's own st_rdev,
  // because a flock is listed by inode.
  std::snprintf(node, sizeof node, "%02x:%02x:%llu", ::major(want.st_dev), ::minor(want.st_dev),
                static_cast<unsigned long long>(want.st_ino));
  for (std::string line; std::getline(locks, line);) {
    std::istringstream in(line);
    std::string n, kind, mode, rw, pid, where;
    // A process still waiting for a lock is listed with "->" in the place of the kind, so it is
    // not taken for a holder.
    if (in >> n >> kind >> mode >> rw >> pid >> where && kind == "FLOCK" && where == node && pid != self)
      found.push_back(process_name(pid));
  }
  // Otherwise every process with the terminal open (another program's TIOCEXCL).
  if (found.empty()) found = processes_with_open(path);
  if (found.empty()) return "another program";
  std::string out;
  for (std::size_t i = 0; i < found.size(); ++i) out += (i == 0 ? "" : ", ") + found[i];
  return out;
}

std::vector<std::string> processes_with_open(const std::string &path) {
  struct stat want{};
  if (::stat(path.c_str(), &want) != 0 || !S_ISCHR(want.st_mode)) return {};
  const std::string self = std::to_string(::getpid());
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto &proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    // A descriptor directory that cannot be opened, such as another user's, leaves the loop empty,
    // so that process is passed over.
    std::error_code fd_ec;
    for (const auto &fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
      struct stat st{};
      // stat() follows the descriptor's link to the open file, and comparing device numbers finds
      // the terminal even if it was opened under another path.
      if (::stat(fd.path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == want.st_rdev) {
        found.push_back(process_name(pid));
        break;
      }
    }
  }
  return found;
}

TerminalLock lock_terminal(int fd, const std::string &path, bool &exclusive, std::string &error) {
  exclusive = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since the calls that build the message can change errno.
    const int err = errno;
    if (err == EWOULDBLOCK) {
      error = path + ": in use by " + terminal_holders(path);
      return TerminalLock::kInUse;
    }
    error = path + ": cannot lock: " + std::strerror(err);
    return TerminalLock::kError;
  }
  // Failing to set exclusive mode is not an error: the flock is already held, and the caller
  // learns of it through the flag.
  exclusive = ::ioctl(fd, TIOCEXCL) == 0;
  return TerminalLock::kOk;
}

std::string in_use_message(const std::string &path, int err) {
  return err == EBUSY ? path + ": in use by " + terminal_holders(path) : "";
}

// Exclusive mode belongs to the terminal and not to the descriptor, so it would outlast a close of
// fd while something else keeps the terminal open.
void unlock_terminal(int fd) { ::ioctl(fd, TIOCNXCL); }

}  // namespace linecam
