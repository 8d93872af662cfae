/*
 * Finds the UDP sockets bound to a local port and which other processes hold them, by reading
 * Linux's /proc. ProbeUdpPort test-binds a fresh IPv4 socket to the port and reports the bind
 * error, or 0. OtherUdpPortUsers gathers matching socket inodes from the udp and udp6 tables, then
 * walks every other process's descriptors to attach a pid and command name to each.
 * DescribeUdpPortUsers turns that list into one comma-separated phrase. Elsewhere than Linux the
 * probe returns 0 and the list is empty.
 */
#include "UdpPortUsers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#ifdef __linux__
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifdef __linux__
// The inodes of the sockets a table (/proc/net/udp or udp6) lists on the local port.
void SocketsOnPort(const char* table, uint16_t port, std::set<unsigned long>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The inode is the tenth whitespace field; shorter lines are skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // The local address ends in ":port" in hex, so "0100007F:1F90" gives 0x1F90 = 8080; rfind also
    // suits udp6 addresses, which have no inner colons.
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    const unsigned long id = std::strtoul(inode.c_str(), nullptr, 10);
    // Inode 0 has no owning socket to trace and is skipped.
    if (id != 0) inodes.insert(id);
  }
}

// The socket inodes a process holds (its descriptors that are sockets).
std::set<unsigned long> ProcessSockets(const std::string& fdDir) {
  std::set<unsigned long> inodes;
  DIR* dir = opendir(fdDir.c_str());
  if (dir == nullptr) return inodes;
  while (const dirent* e = readdir(dir)) {
    char target[64];
    const std::string path = fdDir + "/" + e->d_name;
    // One byte is kept back for the terminator readlink does not write; a socket descriptor reads
    // "socket:[<inode>]".
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  closedir(dir);
  return inodes;
}

// This process's id as /proc names it (getpid() differs inside a process-id namespace of
// its own when /proc belongs to the outer one).
long ProcSelf() {
  char target[32];
  const ssize_t n = readlink("/proc/self", target, sizeof target - 1);
  // Without a readable /proc/self this falls back to getpid().
  if (n <= 0) return static_cast<long>(getpid());
  target[n] = '\0';
  return std::strtol(target, nullptr, 10);
}

std::string CommandName(long pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}
#endif

}  // namespace

int ProbeUdpPort(uint16_t port) {
#ifdef __linux__
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // The socket is closed right after, so a successful probe leaves the port free; a failure
  // returns its errno, such as EADDRINUSE.
  const int result = bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 ? 0 : errno;
  close(fd);
  return result;
#else
  (void)port;
  return 0;
#endif
}

std::vector<UdpPortUser> OtherUdpPortUsers(uint16_t port) {
  std::vector<UdpPortUser> users;
#ifdef __linux__
  std::set<unsigned long> inodes;
  SocketsOnPort("/proc/self/net/udp", port, inodes);
  SocketsOnPort("/proc/self/net/udp6", port, inodes);
  if (inodes.empty()) return users;
  // pid -1 marks a socket whose holder is not yet found.
  for (const unsigned long inode : inodes) users.push_back({inode, -1, ""});
  // The holders among the other processes this user may look into. A socket this process
  // holds counts only when another one holds it too (inherited).
  const long self = ProcSelf();
  if (DIR* proc = opendir("/proc")) {
    while (const dirent* e = readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      // Only all-digit entries are processes, and this process is skipped.
      if (end == e->d_name || *end != '\0' || pid == self) continue;
      const std::set<unsigned long> held = ProcessSockets("/proc/" + std::string(e->d_name) + "/fd");
      for (UdpPortUser& u : users)
        if (u.pid < 0 && held.count(u.inode) != 0) {
          u.pid = pid;
          u.program = CommandName(pid);
        }
    }
    closedir(proc);
  }
  // Sockets still without a holder that this process owns are its own and are dropped; other
  // unowned ones remain as unseen holders.
  const std::set<unsigned long> own = ProcessSockets("/proc/self/fd");
  users.erase(std::remove_if(users.begin(), users.end(),
                             [&own](const UdpPortUser& u) { return u.pid < 0 && own.count(u.inode) != 0; }),
              users.end());
#else
  (void)port;
#endif
  return users;
}

std::string DescribeUdpPortUsers(const std::vector<UdpPortUser>& users) {
  std::string text;
  for (const UdpPortUser& u : users) {
    if (!text.empty()) text += ", ";
    if (u.pid < 0)
      text += "a program this user cannot see";
    else
      text += "pid " + std::to_string(u.pid) + (u.program.empty() ? "" : " (" + u.program + ")");
  }
  return text;
}
