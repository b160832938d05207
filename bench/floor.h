/* bench/floor.h: the floor of tolva's stack, a bare libcurl client that does
 * the daemon's work and nothing more. Its costs are what tolva cannot go
 * below: one easy handle, kept-alive connections, an echo GET every tick and,
 * on a change, a Record.List POST and a Record.Ddns POST per record, with the
 * answers scanned rather than parsed. Used by the floor program (floor.c) and
 * linked into the in-process benchmarks. A FloorClient serves one thread. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FloorClient FloorClient;

/* A client for the echo service at `echoUrl` and the API under `apiBase`
 * (ending in "/"), trusting the roots in `caFile` (NULL: libcurl's default).
 * Proxies come from the environment, as libcurl reads them. NULL on failure. */
FloorClient* FloorOpen(const char* echoUrl, const char* apiBase, const char* loginToken,
                       const char* caFile);

/* One cycle over `count` records (domains[i], prefixes[i]): the daemon's
 * exchanges and its log line per outcome, written with one write to `logFd`
 * (-1: none). Returns the number of records that now hold the address, or -1
 * when the lookup failed. */
int FloorCycle(FloorClient* client, const char* const* domains, const char* const* prefixes,
               int count, int logFd);

void FloorClose(FloorClient* client);

#ifdef __cplusplus
}
#endif
