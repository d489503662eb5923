/* Preloaded into a decoder by a test: the process's end waits 30 s in a library's finaliser, as it would
   on a library that waits at exit for a thread or a server. The decoder must end within its own bound. */
#include <unistd.h>

__attribute__((destructor)) static void waitAtExit(void) { sleep(30); }
