#pragma once
// The link between a client and the socket of the optional socket layer that
// last pumped it, so that a client destroyed in a room can still send its
// goodbyes through that socket. Each side clears the other's half when it
// goes (qvc_destroy, qvc_socket_close), so neither is ever left pointing at
// freed memory; both are used by one thread at a time, as the API says.

#include <cstdint>
#include <span>

#include "net/endpoint.hpp"

struct qvc_client;
struct qvc_socket;

namespace quorvane::client {

// c_api.cpp: the client's half.
qvc_socket* linked_socket(const qvc_client* client);
void set_linked_socket(qvc_client* client, qvc_socket* socket);

// socket_layer.cpp: the socket's half, and one datagram sent at once without
// waiting (a full socket buffer or an error loses it).
void forget_client(qvc_socket* socket);
void send_now(qvc_socket* socket, const Endpoint& to, std::span<const uint8_t> bytes, int ttl);

}  // namespace quorvane::client
