/*
 * Lists processes by walking the numeric entries of /proc, optionally keeping those whose program
 * lies in one folder. The constructor normalises that folder once; take() then compares each
 * process's executable link with it, and after that its script argument. Processes may end during
 * the walk, so a file that cannot be opened skips the entry instead of failing the snapshot.
 */
#include "vpn_manager/processes.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

namespace vpn_manager {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Compares whole path components: /a/binary is not inside /a/bin, though it starts with the same
// text.
bool inside(const fs::path& file, const fs::path& folder) {
  auto f = file.begin(), d = folder.begin();
  for (; d != folder.end(); ++d, ++f) {
    if (d->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *d) return false;
  }
  return true;
}

bool program_under(const fs::path& proc, const fs::path& folder) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink(proc / "exe", ec);
  if (!ec && inside(exe, folder)) return true;
  const auto cmdline = read_file(proc / "cmdline");
  if (!cmdline) return false;
  const size_t first_end = cmdline->find('\0');
  if (first_end == std::string::npos || first_end + 1 >= cmdline->size()) return false;
  // For "python3\0/a/core.py\0-port\0" first_end is 7, the next NUL is at 18, and the 10
  // characters from index 8 are the script.
  const std::string script = cmdline->substr(first_end + 1, cmdline->find('\0', first_end + 1) - first_end - 1);
  return !script.empty() && fs::path(script).is_absolute() && inside(fs::path(script).lexically_normal(), folder);
}

}  // namespace

ProcSnapshot::ProcSnapshot(std::optional<fs::path> under) {
  if (under) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(*under, ec);
    under_ = ec ? under->lexically_normal() : canonical;
  }
}

std::vector<ProcessInfo> ProcSnapshot::take() const {
  std::vector<ProcessInfo> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number: "12a" stops before its end and is skipped.
    if (err != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    auto comm = read_file(entry.path() / "comm");
    if (!comm) continue;  // ended meanwhile
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    if (under_ && !program_under(entry.path(), *under_)) continue;
    out.push_back({pid, std::move(*comm)});
  }
  return out;
}

}  // namespace vpn_manager
