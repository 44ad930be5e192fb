#include "core/client_table.hpp"

#include <algorithm>

namespace quorvane {

const Client* ClientTable::find(uint32_t address) const {
    const auto found = records_.find(address);
    return found == records_.end() ? nullptr : &found->second;
}

const Client& ClientTable::find_or_create(uint32_t address, uint64_t now_ms) {
    const auto found = records_.find(address);
    if (found != records_.end()) {
        return found->second;
    }
    // Every source address can be forged: the records that hold nothing in the
    // server are bounded, and the one seen longest ago makes way for the new one.
    evict_idle_above(MAX_IDLE_CLIENTS - 1);
    Client& client = records_[address];
    client.last_seen_ms = now_ms;
    client.idle_key = now_ms;
    client.in_idle_order = true;
    client.idle_place = idle_.emplace_hint(idle_.end(), now_ms, address);
    return client;
}

const Client& ClientTable::see(uint32_t address, uint64_t now_ms) {
    const auto found = records_.find(address);
    if (found == records_.end()) return find_or_create(address, now_ms);  // made with now_ms as its stamp
    Client& client = found->second;
    client.last_seen_ms = now_ms;
    if (client.in_idle_order && client.idle_key != now_ms) {
        idle_.erase(client.idle_place);
        client.idle_key = now_ms;
        client.idle_place = idle_.emplace_hint(idle_.end(), now_ms, address);
    }
    return client;
}

void ClientTable::change_counts(uint32_t address, int memberships_delta, int hosted_delta) {
    const auto found = records_.find(address);
    if (found == records_.end()) return;
    Client& client = found->second;
    client.memberships = std::max(0, client.memberships + memberships_delta);
    client.hosted_rooms = std::max(0, client.hosted_rooms + hosted_delta);
    const bool idle = client.memberships == 0 && client.hosted_rooms == 0;
    if (idle && !client.in_idle_order) {
        // Not evicted here, even above the bound: callers may still hold the
        // record; the next new address or prune restores the bound.
        client.idle_key = client.last_seen_ms;
        client.in_idle_order = true;
        client.idle_place = idle_.emplace(client.idle_key, address).first;
    } else if (!idle && client.in_idle_order) {
        idle_.erase(client.idle_place);
        client.in_idle_order = false;
    }
}

void ClientTable::change_departing(uint32_t address, int memberships_delta, int hosted_delta) {
    const auto found = records_.find(address);
    if (found == records_.end()) return;
    found->second.departing_memberships += memberships_delta;
    found->second.departing_hosted += hosted_delta;
}

void ClientTable::prune(uint64_t now_ms) {
    // The idle order is sorted by last_seen_ms, so only the expired ones are visited.
    while (!idle_.empty()) {
        const auto oldest = idle_.begin();
        if (age_ms(now_ms, oldest->first) <= CLIENT_IDLE_MS) break;
        records_.erase(oldest->second);
        idle_.erase(oldest);
    }
    // Departures may have left more idle records than the bound allows.
    evict_idle_above(MAX_IDLE_CLIENTS);
}

bool ClientTable::prune(uint64_t now_ms, size_t budget) {
    for (; budget > 0 && !idle_.empty(); --budget) {
        const auto oldest = idle_.begin();
        if (age_ms(now_ms, oldest->first) <= CLIENT_IDLE_MS) break;
        records_.erase(oldest->second);
        idle_.erase(oldest);
    }
    for (; budget > 0 && idle_.size() > MAX_IDLE_CLIENTS; --budget) {
        const auto oldest = idle_.begin();
        records_.erase(oldest->second);
        idle_.erase(oldest);
    }
    if (budget == 0) return false;
    return true;
}

void ClientTable::evict_idle_above(size_t limit) {
    while (idle_.size() > limit) {
        const auto oldest = idle_.begin();
        records_.erase(oldest->second);
        idle_.erase(oldest);
    }
}

void ClientTable::restore(std::vector<std::pair<uint32_t, Client>> records, RestoredCounts counts) {
    records_.clear();
    idle_.clear();
    records_.reserve(records.size());
    for (auto& [address, client] : records) {
        // A record that held something is kept out of the idle order: the room
        // table is about to count its memberships back, and putting it in only
        // to take it out again is most of the cost of a large restore.
        // settle_restored() puts back any that no room claimed.
        const bool was_idle = client.memberships == 0 && client.hosted_rooms == 0;
        if (counts == RestoredCounts::recount) {
            client.memberships = 0;
            client.hosted_rooms = 0;
        }
        client.departing_memberships = 0;
        client.departing_hosted = 0;
        client.idle_key = client.last_seen_ms;
        client.in_idle_order = was_idle;
        const auto [place, added] = records_.emplace(address, client);
        if (added && was_idle) place->second.idle_place = idle_.emplace(client.idle_key, address).first;
    }
}

void ClientTable::settle_restored() {
    for (auto& [address, client] : records_) {
        if (!client.in_idle_order && client.memberships == 0 && client.hosted_rooms == 0) {
            client.idle_key = client.last_seen_ms;
            client.in_idle_order = true;
            client.idle_place = idle_.emplace(client.idle_key, address).first;
        }
    }
}

std::string ClientTable::fault() const {
    size_t idle = 0;
    for (const auto& [address, client] : records_) {
        const bool is_idle = client.memberships == 0 && client.hosted_rooms == 0;
        if (client.memberships < 0 || client.hosted_rooms < 0) return "negative client counts";
        if (client.departing_memberships < 0 || client.departing_hosted < 0 ||
            client.departing_memberships > client.memberships || client.departing_hosted > client.hosted_rooms) {
            return "departing client counts out of range";
        }
        if (client.in_idle_order != is_idle) return "idle flag wrong";
        if (!is_idle) continue;
        ++idle;
        if (client.idle_key != client.last_seen_ms) return "idle key is not last_seen_ms";
        const auto place = idle_.find({client.idle_key, address});
        if (place == idle_.end()) return "idle client missing from the idle order";
        if (place != client.idle_place) return "idle client does not know its place in the idle order";
    }
    if (idle != idle_.size()) return "idle order holds other clients";
    return {};
}

}  // namespace quorvane
