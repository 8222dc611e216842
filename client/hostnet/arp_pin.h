// The next hop's MAC pinned as a static ARP entry, read from the kernel's
// ARP table, and the pin taken away again.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include <memory>

#include "platform/route_dump.h"

// Pins the next hop's MAC as a static ARP entry, unless the host keeps a
// static entry of its own for it; a pin is recorded only once the table
// shows it.
void sethost_mac(unsigned long ip, const char* ifname);
// Deletes the recorded pin (an entry changed since by someone else stays);
// true when a pin was recorded.
bool restore_host_mac();

// The ARP table.
struct arp_link {
  rtdump::sockaddr_dl head;
  const uint8_t* data;  // sdl_data: name, then address
  size_t data_len;      // bytes of sdl_data inside the message
};
using arp_callback = void (*)(const arp_link& dl, const rtdump::sockaddr_inarp& in,
                              const rtdump::rt_msghdr& rtm, char* text);
inline constexpr size_t kMacTextSize = 32;
void ether_print(const unsigned char* six_bytes, char* text);
void print_entry(const arp_link& dl, const rtdump::sockaddr_inarp& in, const rtdump::rt_msghdr& rtm,
                 char* text);
// Calls `cb` for every entry with IPv4 address `addr` (network order), or for
// every entry when `addr` is 0. Answers 0, or -1 when the table cannot be read.
int search(unsigned long addr, arp_callback cb, char* text);
int walk_arp_dump(const uint8_t* buf, size_t len, uint32_t addr, arp_callback cb, char* text);
using arp_visit =
    std::function<void(const arp_link& dl, const rtdump::sockaddr_inarp& in, const rtdump::rt_msghdr& rtm)>;
int walk_arp_entries(const uint8_t* buf, size_t len, uint32_t addr, const arp_visit& visit);
// The ARP table's dump; 0, or -1 (logged) when it cannot be read.
int read_arp_table(std::unique_ptr<uint8_t[]>* out, size_t* len);
void getGwMac(unsigned long ip, char* mac);

// The next start: what a run that ended without its teardown left, taken
// back from its record's section with the rules of every end, each item
// logged (change_record.h).
void arp_pin_take_back(const std::vector<std::string>& lines);
