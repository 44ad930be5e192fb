/* Text from the network made safe to print on a terminal, for the C tool. */
#ifndef QUORVANE_CLIENT_TOOL_TERMINAL_H
#define QUORVANE_CLIENT_TOOL_TERMINAL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes `text` (size bytes, any content) into out as one printable line:
 * controls, line ends and tabs as "\xHH", UTF-8 kept. Cut to fit capacity
 * (which must be at least 1); the result is NUL-terminated. */
void tool_printable(const char* text, size_t size, char* out, size_t capacity);

#ifdef __cplusplus
}
#endif

#endif
