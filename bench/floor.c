/* floor: the floor of tolva's stack as a program of its own (see floor.h).
 *
 *   floor [-p PERIOD_MS] [-n CYCLES] ECHO_URL API_BASE LOGIN_TOKEN DOMAIN PREFIX [DOMAIN PREFIX]...
 *
 * Runs CYCLES cycles (default 10), one at once and one every PERIOD_MS
 * (default 30000) on an absolute monotonic timeline, then ends. Trusts
 * SSL_CERT_FILE when it is set; proxies come from the environment. */
#define _GNU_SOURCE
#include "bench/floor.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* last is the address of the most recent cycle in which a record took it; body is one growing
   buffer reused by every exchange, size its length and cap its capacity. */
struct FloorClient {
  CURL* curl;
  char* echoUrl;
  char* listUrl;
  char* updateUrl;
  char* token; /* escaped for a form */
  char last[64];
  char* body;
  size_t size, cap;
};

/* libcurl's write callback; its element size is always 1, so n is the byte count. Any return other
   than n makes libcurl abort the transfer with an error. */
static size_t onBody(char* data, size_t one, size_t n, void* self) {
  FloorClient* c = self;
  (void)one;
  if (c->size + n + 1 > c->cap) {
    /* Doubles from 4096 until the data and a terminator fit: size 4000 plus 200 bytes needs 4201,
       so cap becomes 8192. */
    size_t cap = c->cap ? c->cap : 4096;
    while (cap < c->size + n + 1) cap *= 2;
    /* A body needing more than 32 MiB aborts the transfer. */
    if (cap > 32u * 1024 * 1024 + 1) return 0;
    char* grown = realloc(c->body, cap);
    if (!grown) return 0;
    c->body = grown;
    c->cap = cap;
  }
  memcpy(c->body + c->size, data, n);
  c->size += n;
  /* Kept NUL-terminated, so strstr, strcmp and inet_pton can read it as a string. */
  c->body[c->size] = '\0';
  return n;
}

/* Null when malloc fails; the caller frees the result. */
static char* joined(const char* a, const char* b) {
  char* out = malloc(strlen(a) + strlen(b) + 1);
  if (out) strcat(strcpy(out, a), b);
  return out;
}

FloorClient* FloorOpen(const char* echoUrl, const char* apiBase, const char* loginToken,
                       const char* caFile) {
  /* calloc zeroes every field, so FloorClose can free a client that was only partly built. */
  FloorClient* c = calloc(1, sizeof *c);
  if (!c) return NULL;
  c->curl = curl_easy_init();
  c->echoUrl = strdup(echoUrl);
  c->listUrl = joined(apiBase, "Record.List");
  c->updateUrl = joined(apiBase, "Record.Ddns");
  /* Escaped once here and reused in every form. */
  c->token = c->curl ? curl_easy_escape(c->curl, loginToken, 0) : NULL;
  if (!c->curl || !c->echoUrl || !c->listUrl || !c->updateUrl || !c->token) {
    FloorClose(c);
    return NULL;
  }
  /* NOSIGNAL keeps libcurl's timeouts from using signals, which matters with threads; each
     transfer gets 10 s, and the gzip setting makes libcurl ask for compression and decode it. */
  curl_easy_setopt(c->curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c->curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c->curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c->curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c->curl, CURLOPT_WRITEDATA, c);
  if (caFile) curl_easy_setopt(c->curl, CURLOPT_CAINFO, caFile);
  return c;
}

void FloorClose(FloorClient* c) {
  if (!c) return;
  /* curl_free and free accept null, so the fields a failed FloorOpen left null need no checks. */
  if (c->curl) curl_easy_cleanup(c->curl);
  curl_free(c->token);
  free(c->echoUrl);
  free(c->listUrl);
  free(c->updateUrl);
  free(c->body);
  free(c);
}

/* GET when `form` is NULL, else POST it; the answer is in c->body. */
static int exchange(FloorClient* c, const char* url, const char* form) {
  /* Keeps the buffer but empties it, so an exchange never sees the previous answer. */
  c->size = 0;
  if (c->body) c->body[0] = '\0';
  curl_easy_setopt(c->curl, CURLOPT_URL, url);
  if (form) {
    /* Setting POSTFIELDS makes the request a POST, and HTTPGET switches the handle back; the form
       is not copied here, so it must stay valid until curl_easy_perform returns. */
    curl_easy_setopt(c->curl, CURLOPT_POSTFIELDS, form);
  } else {
    curl_easy_setopt(c->curl, CURLOPT_HTTPGET, 1L);
  }
  /* An answer with no body leaves body null and counts as failure too. */
  return curl_easy_perform(c->curl) == CURLE_OK && c->body ? 0 : -1;
}

/* The text value of `"key"` within [from, to), copied into `out`; 0 when found.
 * A scan, not a parse: escapes are not decoded. */
static int textOf(const char* from, const char* to, const char* key, char* out, size_t cap) {
  const size_t keyLen = strlen(key);
  /* After a rejected hit, ++p resumes the search one byte later. */
  for (const char* p = from; (p = memmem(p, (size_t)(to - p), key, keyLen)) != NULL; ++p) {
    /* The key must have a quote on each side, so "id" inside "line_id" is skipped because a '_'
       precedes it. */
    if (p == from || p[-1] != '"' || p + keyLen >= to || p[keyLen] != '"') continue;
    const char* v = p + keyLen + 1;
    while (v < to && *v == ' ') ++v;
    if (v >= to || *v != ':') continue; /* the text was a value, not a key */
    ++v;
    while (v < to && *v == ' ') ++v;
    /* A match whose value is not a string, such as "ttl":600, ends the search with -1 instead of
       trying later matches. */
    if (v >= to || *v != '"') return -1;
    ++v;
    const char* end = memchr(v, '"', (size_t)(to - v));
    /* The value must fit in `out` with its terminator. */
    if (!end || (size_t)(end - v) >= cap) return -1;
    memcpy(out, v, (size_t)(end - v));
    out[end - v] = '\0';
    return 0;
  }
  return -1;
}

/* One timestamped line, in one write, as the daemon logs it. */
static void logLine(int fd, const char* format, ...) {
  if (fd < 0) return;
  char line[1024];
  const time_t now = time(NULL);
  struct tm local;
  /* strftime returns 0 when the stamp does not fit, leaving n at 0. */
  size_t n = strftime(line, sizeof line, "%Y/%m/%d %H:%M:%S ", localtime_r(&now, &local));
  va_list values;
  va_start(values, format);
  const int more = vsnprintf(line + n, sizeof line - n, format, values);
  va_end(values);
  /* vsnprintf returns the length it would have written, so n is clamped to the buffer: n = 20 with
     more = 2000 gives n = 1023. */
  if (more > 0) n += (size_t)more < sizeof line - n ? (size_t)more : sizeof line - n - 1;
  if (write(fd, line, n) < 0) return;
}

/* Lists `domain`, and re-points its A record `prefix` unless it holds `address`. */
static int setRecord(FloorClient* c, const char* domain, const char* prefix, const char* address) {
  char* d = curl_easy_escape(c->curl, domain, 0);
  char form[2048];
  snprintf(form, sizeof form, "domain=%s&format=json&login_token=%s", d, c->token);
  char code[16], id[64], name[256], type[16], line[256], value[64];
  int found = 0;
  if (exchange(c, c->listUrl, form) == 0 &&
      textOf(c->body, c->body + c->size, "code", code, sizeof code) == 0 &&
      strcmp(code, "1") == 0) {
    /* The scan starts at the "records" key, so the domain object's fields are never taken for a
       record. */
    const char* at = strstr(c->body, "\"records\"");
    const char* end = c->body + c->size;
    /* Each record is a flat object: scan from one "{" to its "}". */
    while (at && !found && (at = memchr(at, '{', (size_t)(end - at))) != NULL) {
      const char* close = memchr(at, '}', (size_t)(end - at));
      if (!close) break;
      found = textOf(at, close, "name", name, sizeof name) == 0 && strcmp(name, prefix) == 0 &&
              textOf(at, close, "type", type, sizeof type) == 0 && strcmp(type, "A") == 0 &&
              textOf(at, close, "id", id, sizeof id) == 0 && id[0] != '\0' &&
              textOf(at, close, "line", line, sizeof line) == 0 &&
              textOf(at, close, "value", value, sizeof value) == 0;
      /* The next search starts at this record's closing brace. */
      at = close;
    }
  }
  /* A record that already holds the address counts as done with no update. */
  int ok = found && strcmp(value, address) == 0;
  if (found && !ok) {
    char* l = curl_easy_escape(c->curl, line, 0);
    char* p = curl_easy_escape(c->curl, prefix, 0);
    /* The update sends the record's id and line; the address is not escaped, since inet_pton
       accepted it, so it holds only hex digits, dots and colons. */
    snprintf(form, sizeof form,
             "domain=%s&format=json&login_token=%s&record_id=%s&record_line=%s&sub_domain=%s"
             "&value=%s",
             d, c->token, id, l, p, address);
    curl_free(l);
    curl_free(p);
    ok = exchange(c, c->updateUrl, form) == 0 &&
         textOf(c->body, c->body + c->size, "code", code, sizeof code) == 0 &&
         strcmp(code, "1") == 0;
  }
  curl_free(d);
  return ok;
}

int FloorCycle(FloorClient* c, const char* const* domains, const char* const* prefixes, int count,
               int logFd) {
  if (exchange(c, c->echoUrl, NULL) != 0) return -1;
  char* a = c->body;
  /* Trims spaces and the ASCII controls 9 to 13 at both ends. */
  char* e = c->body + c->size;
  while (a < e && (*a == ' ' || (*a >= '\t' && *a <= '\r'))) ++a;
  while (e > a && (e[-1] == ' ' || (e[-1] >= '\t' && e[-1] <= '\r'))) --e;
  *e = '\0';
  unsigned char bytes[16];
  /* Under 64 characters, so it fits `address` and `last`, and it must parse as IPv4 or IPv6. */
  if (e - a >= 64 || (inet_pton(AF_INET, a, bytes) != 1 && inet_pton(AF_INET6, a, bytes) != 1)) {
    return -1;
  }
  char address[64];
  strcpy(address, a);
  /* The same address as the last one taken: the API is not contacted, and every record counts as
     holding it. */
  if (strcmp(address, c->last) == 0) {
    logLine(logFd, "公网IP：%s，没有变化\n", address);
    return count;
  }
  int done = 0;
  for (int i = 0; i < count; ++i) {
    const int ok = setRecord(c, domains[i], prefixes[i], address);
    logLine(
        logFd,
        ok ? "公网IP：%s，域名记录：%s.%s，刷新成功\n" : "公网IP：%s，域名记录：%s.%s，刷新失败\n",
        address, prefixes[i], domains[i]);
    if (ok) {
      /* One success is enough to record the address, so the next cycle with the same address skips
         all records. */
      strcpy(c->last, address);
      ++done;
    }
  }
  return done;
}

#ifndef FLOOR_LIBRARY
int main(int argc, char** argv) {
  long periodMs = 30000, cycles = 10;
  int opt;
  while ((opt = getopt(argc, argv, "p:n:")) != -1) {
    if (opt == 'p') periodMs = atol(optarg);
    if (opt == 'n') cycles = atol(optarg);
    if (opt == '?') return 2;
  }
  /* Needs echo URL, API base and token plus whole domain and prefix pairs: 7 arguments after the
     options give 2 pairs. */
  if (argc - optind < 5 || (argc - optind - 3) % 2 != 0 || periodMs <= 0 || cycles <= 0) {
    fprintf(stderr,
            "usage: %s [-p PERIOD_MS] [-n CYCLES] ECHO_URL API_BASE LOGIN_TOKEN "
            "DOMAIN PREFIX [DOMAIN PREFIX]...\n",
            argv[0]);
    return 2;
  }
  const int count = (argc - optind - 3) / 2;
  const char* domains[64];
  const char* prefixes[64];
  /* Keeps at most 64 pairs, the size of the two arrays. */
  for (int i = 0; i < count && i < 64; ++i) {
    domains[i] = argv[optind + 3 + 2 * i];
    prefixes[i] = argv[optind + 4 + 2 * i];
  }
  /* localtime_r need not read the time zone itself, so tzset is called once before any log line. */
  tzset();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  FloorClient* c =
      FloorOpen(argv[optind], argv[optind + 1], argv[optind + 2], getenv("SSL_CERT_FILE"));
  if (!c) return 1;
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (long i = 0; i < cycles; ++i) {
    /* Logs to descriptor 2, standard error. */
    FloorCycle(c, domains, prefixes, count < 64 ? count : 64, 2);
    if (i + 1 == cycles) break;
    /* The next deadline is the previous one plus the period, not now plus it, so the time a cycle
       takes never shifts the timeline: 2500 ms adds 2 s and 500,000,000 ns, carried into tv_sec
       when it overflows. */
    next.tv_sec += periodMs / 1000;
    next.tv_nsec += (periodMs % 1000) * 1000000L;
    if (next.tv_nsec >= 1000000000L) next.tv_sec += 1, next.tv_nsec -= 1000000000L;
    int rc;
    /* The deadline is absolute, so a sleep interrupted by a signal is resumed without lengthening
       the wait. */
    do rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
    while (rc == EINTR);
  }
  FloorClose(c);
  curl_global_cleanup();
  return 0;
}
#endif
