/* The smallest game of scripts/ci-package: built against an installed
 * libquorvane-client (through pkg-config and through CMake, shared and
 * static), it makes a client, asks to join a room and checks the request it
 * is handed to send. Prints "room full" (a text of the library) when all is
 * well; the exit code says which step failed otherwise. */
#include <quorvane_client.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    qvc_config c;
    qvc_config_init(&c);
    c.server.address = 0x7F000001;
    c.server.port = 47200;
    qvc_client* client = qvc_create(&c);
    if (!client || qvc_join(client, "EU-ABCDEF", NULL, 0) != QVC_OK) return 1;
    qvc_endpoint to;
    unsigned char buffer[256];
    size_t size = 0;
    int ttl = 0;
    if (qvc_next_datagram(client, &to, buffer, sizeof buffer, &size, &ttl) != QVC_OK || to.port != 47200) return 2;
    if (memcmp(buffer, "QVNR\003\001", 6) != 0) return 3;
    printf("%s\n", qvc_refusal_text(QVC_REFUSAL_ROOM_FULL));
    qvc_destroy(client);
    return 0;
}
