#pragma once
// Who else on this machine holds a local UDP port. The link receives everything on port 2046
// and binds it shareably, so a second program of the system (another kivostat, a plug-in)
// binds it too and takes part of the datagrams sent to this machine's address; a program
// that binds it exclusively keeps the link from receiving at all. kivostat says which.
// Linux only (the kernel's socket tables under /proc); elsewhere nothing is found.
#include <cstdint>
#include <string>
#include <vector>

struct UdpPortUser {
  unsigned long inode = 0;  // the socket's inode
  long pid = -1;            // the process holding it; -1 when not found (gone, or not visible)
  std::string program;      // that process's command name
};

// The errno of binding a UDP socket to the port on every address as the link does (shareable),
// 0 when that succeeds.
int ProbeUdpPort(uint16_t port);

// The sockets of this network namespace bound to the local UDP port (IPv4 and IPv6) that
// another process holds (this one may hold it too), with that process where it can be found.
std::vector<UdpPortUser> OtherUdpPortUsers(uint16_t port);

// "pid 812 (kivostat), pid 907 (octave)"; "a program this user cannot see" for the unknown.
std::string DescribeUdpPortUsers(const std::vector<UdpPortUser>& users);
