/* The smallest game of scripts/ci-package: built against an installed
 * libquorvane-client (through pkg-config and through CMake, shared and
 * static), it makes a client, asks to join a room and checks the request it
 * is handed to send. Prints the library's version when all is well; the exit
 * code says which step failed otherwise. */
#include <quorvane_client.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    if (qvc_version() >> 16 != QVC_VERSION_MAJOR) return 1;
    qvc_config c;
    qvc_config_init(&c);
    c.server.address = 0x7F000001;
    c.server.port = 47200;
    qvc_client* client = qvc_create(&c);
    if (!client || qvc_join(client, "EU-ABCDEF", NULL, 0) != QVC_OK) return 2;
    qvc_endpoint to;
    unsigned char buffer[256];
    size_t size = 0;
    int ttl = 0;
    if (qvc_next_datagram(client, &to, buffer, sizeof buffer, &size, &ttl) != QVC_OK || to.port != 47200) return 3;
    if (size < 6 || memcmp(buffer, "QVNR\003\001", 6) != 0) return 4;
    if (qvc_next_event(NULL, NULL) != QVC_ERR_BAD_ARGUMENT) return 5;
    printf("libquorvane-client %s\n", qvc_version_text());
    qvc_destroy(client);
    return 0;
}
