#include "net/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace {

// The address alone (port, flow information and scope left out), as text.
std::string addressText(const sockaddr* address) {
    char text[100] = {};
    const void* bytes = nullptr;
    if (address->sa_family == AF_INET) {
        bytes = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    } else if (address->sa_family == AF_INET6) {
        bytes = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    } else {
        return {};
    }
    if (inet_ntop(address->sa_family, bytes, text, sizeof(text)) == nullptr) {
        return {};
    }
    return text;
}

struct Collected {
    NetworkInterfaceInfo info;
    uint32_t ipv6Scope = 0;
};

}  // namespace

std::vector<NetworkInterfaceInfo> buildInterfaceList(const ifaddrs* head, const InterfaceIndexLookup& indexOf) {
    // getifaddrs gives one entry per address (and one for the link layer); the interfaces are gathered in
    // the order of their first entry.
    std::vector<Collected> collected;
    for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) {
            continue;
        }
        Collected* record = nullptr;
        for (Collected& c : collected) {
            if (c.info.name == entry->ifa_name) {
                record = &c;
                break;
            }
        }
        if (record == nullptr) {
            collected.push_back({});
            record = &collected.back();
            record->info.name = entry->ifa_name;
        }
        const sockaddr* address = entry->ifa_addr;
        if (address == nullptr) {
            continue;
        }
        if (address->sa_family == AF_INET && record->info.ipv4Address.empty()) {
            record->info.ipv4Address = addressText(address);
        } else if (address->sa_family == AF_INET6 && record->info.ipv6Address.empty()) {
            record->info.ipv6Address = addressText(address);
            record->ipv6Scope = reinterpret_cast<const sockaddr_in6*>(address)->sin6_scope_id;
        }
    }
    std::vector<NetworkInterfaceInfo> list;
    list.reserve(collected.size());
    for (Collected& c : collected) {
        c.info.index = indexOf ? indexOf(c.info.name.c_str()) : 0;
        if (c.info.index == 0) {
            c.info.index = c.ipv6Scope;
        }
        list.push_back(std::move(c.info));
    }
    return list;
}

std::vector<NetworkInterfaceInfo> enumerateAdapters() {
    ifaddrs* head = nullptr;
    if (getifaddrs(&head) != 0) {
        return {};
    }
    std::vector<NetworkInterfaceInfo> list =
        buildInterfaceList(head, [](const char* name) { return static_cast<uint32_t>(if_nametoindex(name)); });
    freeifaddrs(head);
    return list;
}

void NetworkInterfaceList::getNetworkInterfaces() {
    entries = enumerateAdapters();
    filled = true;
}

int32_t NetworkInterfaceList::count() {
    if (!filled) {
        getNetworkInterfaces();
    }
    return static_cast<int32_t>(entries.size());
}

NetworkInterfaceInfo NetworkInterfaceList::entry(int32_t position) const {
    if (position < 0 || static_cast<size_t>(position) >= entries.size()) {
        return {"Invalid index", "0.0.0.0", "::0", static_cast<uint32_t>(position)};
    }
    return entries[static_cast<size_t>(position)];
}
