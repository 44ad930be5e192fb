#include "core/client_table.hpp"

#include <algorithm>
#include <stdexcept>

namespace quorvane {

const Client* ClientTable::find(uint32_t address) const {
    const Slot* slot = index_.find(address);
    return slot == nullptr ? nullptr : &record(slot->ref - 1).second;
}

Client* ClientTable::find_mutable(uint32_t address) {
    const Slot* slot = index_.find(address);
    return slot == nullptr ? nullptr : &record(slot->ref - 1).second;
}

const Client& ClientTable::at(uint32_t address) const {
    const Client* client = find(address);
    if (client == nullptr) throw std::out_of_range("no client record for this address");
    return *client;
}

Client* ClientTable::create_if_missing(uint32_t address) {
    if (free_head_ == 0) {
        // A new chunk, its records put on the free list in order: one chunk's
        // work, once per CHUNK_SIZE records at the most. Before the index
        // takes a slot, so that a failed allocation leaves it as it was.
        const size_t base = pool_end();
        if (base + CHUNK_SIZE >= Slot::DEAD) throw std::length_error("client table full");
        chunks_.push_back(std::make_unique<Chunk>());
        Chunk& chunk = *chunks_.back();
        for (uint32_t i = CHUNK_SIZE; i-- > 0;) {
            chunk.next_free[i] = free_head_;
            free_head_ = static_cast<uint32_t>(base + i + 1);
        }
    }
    // One probe of the index, whether the address has a record or not.
    const auto [slot, added] = index_.insert(address);
    if (!added) return nullptr;
    const uint32_t n = free_head_ - 1;
    Chunk& chunk = *chunks_[n >> CHUNK_BITS];
    const uint32_t i = n & (CHUNK_SIZE - 1);
    free_head_ = chunk.next_free[i];
    chunk.used[i] = true;
    chunk.records[i].first = address;
    *slot = Slot{address, n + 1};
    return &chunk.records[i].second;
}

void ClientTable::erase(uint32_t address) {
    const Slot* slot = index_.find(address);
    if (slot == nullptr) return;
    const uint32_t n = slot->ref - 1;
    index_.erase(address);
    Chunk& chunk = *chunks_[n >> CHUNK_BITS];
    const uint32_t i = n & (CHUNK_SIZE - 1);
    chunk.records[i].second = Client{};
    chunk.used[i] = false;
    chunk.next_free[i] = free_head_;
    free_head_ = n + 1;
}

void ClientTable::drop_oldest_idle() {
    const auto oldest = idle_.begin();
    erase(oldest->second);
    idle_.erase(oldest);
}

const Client& ClientTable::find_or_create(uint32_t address, uint64_t now_ms) {
    if (const Client* found = find(address)) return *found;
    // Every source address can be forged: the records that hold nothing in the
    // server are bounded, and the one seen longest ago makes way for the new one.
    evict_idle_above(MAX_IDLE_CLIENTS - 1);
    Client& client = *create_if_missing(address);  // missing: found above
    client.last_seen_ms = now_ms;
    client.idle_key = now_ms;
    client.in_idle_order = true;
    client.idle_place = idle_.emplace_hint(idle_.end(), now_ms, address);
    return client;
}

const Client& ClientTable::see(uint32_t address, uint64_t now_ms) {
    Client* found = find_mutable(address);
    if (found == nullptr) return find_or_create(address, now_ms);  // made with now_ms as its stamp
    Client& client = *found;
    client.last_seen_ms = now_ms;
    if (client.in_idle_order && client.idle_key != now_ms) {
        idle_.erase(client.idle_place);
        client.idle_key = now_ms;
        client.idle_place = idle_.emplace_hint(idle_.end(), now_ms, address);
    }
    return client;
}

void ClientTable::change_counts(uint32_t address, int memberships_delta, int hosted_delta) {
    Client* found = find_mutable(address);
    if (found == nullptr) return;
    Client& client = *found;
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
    Client* found = find_mutable(address);
    if (found == nullptr) return;
    found->departing_memberships += memberships_delta;
    found->departing_hosted += hosted_delta;
}

void ClientTable::prune(uint64_t now_ms) {
    // The idle order is sorted by last_seen_ms, so only the expired ones are visited.
    while (!idle_.empty()) {
        if (age_ms(now_ms, idle_.begin()->first) <= CLIENT_IDLE_MS) break;
        drop_oldest_idle();
    }
    // Departures may have left more idle records than the bound allows.
    evict_idle_above(MAX_IDLE_CLIENTS);
}

bool ClientTable::prune(uint64_t now_ms, size_t budget) {
    for (; budget > 0 && !idle_.empty(); --budget) {
        if (age_ms(now_ms, idle_.begin()->first) <= CLIENT_IDLE_MS) break;
        drop_oldest_idle();
    }
    for (; budget > 0 && idle_.size() > MAX_IDLE_CLIENTS; --budget) {
        drop_oldest_idle();
    }
    if (budget == 0) return false;
    return true;
}

void ClientTable::evict_idle_above(size_t limit) {
    while (idle_.size() > limit) {
        drop_oldest_idle();
    }
}

void ClientTable::restore(std::vector<std::pair<uint32_t, Client>> records, RestoredCounts counts) {
    index_.clear();
    chunks_.clear();
    free_head_ = 0;
    idle_.clear();
    index_.reserve(records.size());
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
        Client* kept_place = create_if_missing(address);
        if (kept_place == nullptr) continue;  // the first record of an address stands
        Client& kept = *kept_place;
        kept = client;
        if (was_idle) kept.idle_place = idle_.emplace(client.idle_key, address).first;
    }
}

void ClientTable::settle_restored() {
    for (size_t n = 0; n < pool_end(); ++n) {
        if (!used(n)) continue;
        auto& [address, client] = record(n);
        if (!client.in_idle_order && client.memberships == 0 && client.hosted_rooms == 0) {
            client.idle_key = client.last_seen_ms;
            client.in_idle_order = true;
            client.idle_place = idle_.emplace(client.idle_key, address).first;
        }
    }
}

std::string ClientTable::fault() const {
    size_t idle = 0;
    size_t records = 0;
    for (size_t n = 0; n < pool_end(); ++n) {
        if (!used(n)) continue;
        ++records;
        const auto& [address, client] = record(n);
        const Slot* slot = index_.find(address);
        if (slot == nullptr || slot->ref != n + 1) return "client record not indexed by its address";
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
    if (records != index_.size()) return "client index holds stale entries";
    if (std::string index = index_.fault(); !index.empty()) return "client index: " + index;
    return {};
}

}  // namespace quorvane
