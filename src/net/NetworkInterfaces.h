#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct ifaddrs;

// One network interface of the host as the multicast interface choice offers it.
struct NetworkInterfaceInfo {
    std::string name;
    std::string ipv4Address;  // the first IPv4 address in dotted form; empty when it has none
    std::string ipv6Address;  // the first IPv6 address without a zone; empty when it has none
    uint32_t index = 0;       // the interface index; for an unindexed interface its IPv6 scope
};

// Maps an interface name to its index (if_nametoindex); tests hand in their own.
using InterfaceIndexLookup = std::function<uint32_t(const char* name)>;

// One record per interface, in the order the system reports them; interfaces without addresses are
// listed with empty address texts.
std::vector<NetworkInterfaceInfo> buildInterfaceList(const ifaddrs* head, const InterfaceIndexLookup& indexOf);

// The host's interfaces; an empty list when they cannot be read.
std::vector<NetworkInterfaceInfo> enumerateAdapters();

// The interfaces, read once on first use and then kept for the life of the process. No lock: it is filled
// on the main thread while the parameter model is built and only read afterwards.
struct NetworkInterfaceList {
    bool filled = false;
    std::vector<NetworkInterfaceInfo> entries;
    // Kept for the settings object's bookkeeping; Linux needs no socket library start-up.
    bool winsockStarted = false;

    void getNetworkInterfaces();

    // Fills the list when it is not yet filled; the number of interfaces.
    int32_t count();

    // A copy of the entry, or {"Invalid index", "0.0.0.0", "::0", position} outside the list.
    NetworkInterfaceInfo entry(int32_t position) const;
};
