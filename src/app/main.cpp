#include <malloc.h>

#include "app/server_main.hpp"

#ifdef QV_JEMALLOC
// jemalloc's settings, read at its first allocation. A free page is given
// back along the default ten-second decay curve (a thread of the server's
// moves it on, see app/memory_return.hpp), and given back for good (MADV_DONTNEED) rather
// than marked for the kernel to take when it likes, so that it leaves the
// resident set at once.
extern "C" const char* malloc_conf;
const char* malloc_conf = "dirty_decay_ms:10000,muzzy_decay_ms:0";
#endif

int main(int argc, char** argv) {
#ifndef QV_JEMALLOC
    // The C library's allocator (the sanitizer builds): no fast bins, so that
    // a freed chunk is merged with its free neighbours at once. With them, the
    // chunks a mass expiry frees pile up unmerged and the first larger
    // allocation afterwards merges them all in one go, holding up the serving
    // thread (150 ms after 200 000 rooms).
    mallopt(M_MXFAST, 0);
#endif
    return quorvane::run_server_main(argc, argv);
}
