/* A getaddrinfo that stalls for one host name, preloaded into a test's
 * child process: a slow resolver cannot be arranged with a real one on
 * loopback. For "slow-resolver.invalid", while the file named by
 * SLOW_RESOLVER_GATE exists, it creates the file named by
 * SLOW_RESOLVER_ENTERED and blocks until the gate file is gone; then (or at
 * once when there is no gate) it fails the lookup. Every other name goes
 * to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  if (node != NULL && strcmp(node, "slow-resolver.invalid") == 0) {
    const char* entered = getenv("SLOW_RESOLVER_ENTERED");
    const char* gate = getenv("SLOW_RESOLVER_GATE");
    if (gate != NULL && access(gate, F_OK) == 0) {
      /* Announced only once blocked: the gate is shut and only the test opens it. */
      if (entered != NULL) close(open(entered, O_CREAT | O_WRONLY, 0600));
      while (access(gate, F_OK) == 0) usleep(1000);
    }
    return EAI_NONAME;
  }
  int (*real)(const char*, const char*, const struct addrinfo*, struct addrinfo**) =
      (int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**))dlsym(RTLD_NEXT, "getaddrinfo");
  return real(node, service, hints, res);
}
