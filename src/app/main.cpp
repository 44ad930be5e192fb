#include <malloc.h>

#include "app/server_main.hpp"

int main(int argc, char** argv) {
    // No fast bins: a freed chunk is merged with its free neighbours at once.
    // With them, the chunks a mass expiry frees pile up unmerged and the first
    // larger allocation afterwards merges them all in one go, holding up the
    // serving thread (150 ms after 200 000 rooms). The per-thread caches still
    // serve the hot small allocations.
    mallopt(M_MXFAST, 0);
    return quorvane::run_server_main(argc, argv);
}
