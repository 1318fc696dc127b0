// probe: the benchmark's own client for the figures that wrk and h2load do not give.
//   probe start PLAIN_PORT TLS_PORT CPULIST TIMEOUT_MS -- CMD ARGS...
//     runs CMD pinned to CPULIST, polls GET /healthz on both loopback ports (plain HTTP/1.1
//     and HTTP/1.1 over TLS) from one thread each, prints "PLAIN_US TLS_US" (microseconds
//     from just before fork to the first 200 "ok" on that port), then ends CMD by its pid.
//   probe churn TLS_PORT THREADS SECONDS
//     each thread, until SECONDS pass: a new TCP connection, a full TLS handshake (no session
//     resumption), GET /healthz with "Connection: close", the reply read to the server's close.
//     Prints "connections N failed N seconds S rate R".
//   probe hold plain|tls|h2 PORT COUNT THREADS MAX_SECONDS
//     opens COUNT connections to 127.0.0.1:PORT, one GET /healthz on each (answered in full),
//     keeps them all open, prints "ready N failed N" and waits for SIGTERM (or MAX_SECONDS).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static SSL_CTX *ctx_h1, *ctx_h2;
static int recv_timeout_ms;  // 0: block

static int64_t now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static int tcp_connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (recv_timeout_ms > 0) {
    struct timeval tv = {recv_timeout_ms / 1000, (recv_timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return fd;
}

static SSL_CTX *make_ctx(OSSL_LIB_CTX *lib, const char *alpn, size_t alpn_len) {
  SSL_CTX *c = SSL_CTX_new_ex(lib, NULL, TLS_client_method());
  if (!c) return NULL;
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, NULL);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);  // every connection a full handshake
  SSL_CTX_set_alpn_protos(c, (const unsigned char *)alpn, (unsigned)alpn_len);
  return c;
}

// One connection's transport: a socket, with TLS or without.
typedef struct {
  int fd;
  SSL *ssl;
} conn;

static int conn_write(conn *c, const void *p, int n) {
  if (c->ssl) return SSL_write(c->ssl, p, n) == n ? 0 : -1;
  const char *s = p;
  while (n > 0) {
    ssize_t w = write(c->fd, s, (size_t)n);
    if (w <= 0) return -1;
    s += w;
    n -= (int)w;
  }
  return 0;
}

static int conn_read(conn *c, void *p, int n) {
  if (c->ssl) return SSL_read(c->ssl, p, n);
  return (int)read(c->fd, p, (size_t)n);
}

static void conn_close(conn *c) {
  if (c->ssl) SSL_free(c->ssl);
  if (c->fd >= 0) close(c->fd);
  c->ssl = NULL;
  c->fd = -1;
}

static int conn_open(conn *c, int port, SSL_CTX *ctx) {
  c->ssl = NULL;
  c->fd = tcp_connect(port);
  if (c->fd < 0) return -1;
  if (!ctx) return 0;
  c->ssl = SSL_new(ctx);
  SSL_set_fd(c->ssl, c->fd);
  SSL_set_tlsext_host_name(c->ssl, "localhost");
  if (SSL_connect(c->ssl) != 1) {
    conn_close(c);
    return -1;
  }
  return 0;
}

static const char kGet[] = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";

// Reads one HTTP/1.1 reply to GET /healthz; 0 when it is a 200 whose body "ok" is complete.
static int h1_exchange(conn *c) {
  if (conn_write(c, kGet, (int)sizeof kGet - 1) != 0) return -1;
  char buf[4096];
  int len = 0;
  for (;;) {
    int n = conn_read(c, buf + len, (int)sizeof buf - 1 - len);
    if (n <= 0) return -1;
    len += n;
    buf[len] = 0;
    char *end = strstr(buf, "\r\n\r\n");
    if (end && (int)(end + 4 - buf) + 2 <= len) {
      return strncmp(buf, "HTTP/1.1 200", 12) == 0 && memcmp(end + 4, "ok", 2) == 0 ? 0 : -1;
    }
    if (len >= (int)sizeof buf - 1) return -1;
  }
}

static int read_full(conn *c, unsigned char *p, int n) {
  while (n > 0) {
    int r = conn_read(c, p, n);
    if (r <= 0) return -1;
    p += r;
    n -= r;
  }
  return 0;
}

// The connection preface, an empty SETTINGS, and GET /healthz on stream 1 (HPACK, no
// Huffman, no indexing), then frames until stream 1 ends; SETTINGS are acknowledged.
static int h2_exchange(conn *c) {
  static const unsigned char req[] =
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
      "\x00\x00\x00\x04\x00\x00\x00\x00\x00"  // SETTINGS, empty
      "\x00\x00\x17\x01\x05\x00\x00\x00\x01"  // HEADERS, END_STREAM|END_HEADERS, stream 1
      "\x82\x87"                              // :method GET, :scheme https
      "\x04\x08/healthz"                      // :path
      "\x01\x09localhost";                    // :authority
  if (conn_write(c, req, (int)sizeof req - 1) != 0) return -1;
  int status_ok = 0;
  for (int frames = 0; frames < 64; frames++) {
    unsigned char h[9];
    if (read_full(c, h, 9) != 0) return -1;
    int len = (h[0] << 16) | (h[1] << 8) | h[2];
    int type = h[3], flags = h[4];
    uint32_t stream = ((uint32_t)(h[5] & 0x7f) << 24) | (h[6] << 16) | (h[7] << 8) | h[8];
    unsigned char body[16384 + 256];
    if (len > (int)sizeof body || read_full(c, body, len) != 0) return -1;
    if (type == 4 && !(flags & 1)) {
      static const unsigned char ack[] = "\x00\x00\x00\x04\x01\x00\x00\x00\x00";
      if (conn_write(c, ack, 9) != 0) return -1;
    }
    if (type == 7) return -1;  // GOAWAY
    if (stream == 1 && type == 1 && len > 0) {
      status_ok = body[0] == 0x88;  // :status 200, static table index 8
    }
    if (stream == 1 && (type == 0 || type == 1) && (flags & 1)) return status_ok ? 0 : -1;
  }
  return -1;
}

// ---- start ----

typedef struct {
  int port;
  int tls;
  int64_t t0, deadline, answered;
} poller;

static void *poll_port(void *arg) {
  poller *p = arg;
  struct timespec pause = {0, 50000};  // 50 us between refused connects
  while (now_us() < p->deadline) {
    conn c;
    if (conn_open(&c, p->port, p->tls ? ctx_h1 : NULL) != 0) {
      nanosleep(&pause, NULL);
      continue;
    }
    int ok = h1_exchange(&c) == 0;
    conn_close(&c);
    if (ok) {
      p->answered = now_us() - p->t0;
      return NULL;
    }
    nanosleep(&pause, NULL);
  }
  p->answered = -1;
  return NULL;
}

static int parse_cpus(const char *list, cpu_set_t *set) {
  CPU_ZERO(set);
  const char *s = list;
  while (*s) {
    char *e;
    long a = strtol(s, &e, 10), b = a;
    if (e == s) return -1;
    if (*e == '-') {
      s = e + 1;
      b = strtol(s, &e, 10);
      if (e == s) return -1;
    }
    for (long i = a; i <= b; i++) CPU_SET((int)i, set);
    if (*e && *e != ',') return -1;
    s = *e == ',' ? e + 1 : e;
  }
  return 0;
}

static int cmd_start(int argc, char **argv) {
  if (argc < 7 || strcmp(argv[5], "--") != 0) return 2;
  int plain = atoi(argv[1]), tls = atoi(argv[2]);
  cpu_set_t set;
  if (parse_cpus(argv[3], &set) != 0) return 2;
  int64_t timeout = atoll(argv[4]) * 1000;
  poller pp = {plain, 0, 0, 0, 0}, pt = {tls, 1, 0, 0, 0};
  int64_t t0 = now_us();
  pid_t pid = fork();
  if (pid == 0) {
    sched_setaffinity(0, sizeof set, &set);
    execvp(argv[6], argv + 6);
    _exit(127);
  }
  if (pid < 0) return 1;
  recv_timeout_ms = 200;  // a listener may be bound before it answers: try again then
  pp.t0 = pt.t0 = t0;
  pp.deadline = pt.deadline = t0 + timeout;
  pthread_t a, b;
  pthread_create(&a, NULL, poll_port, &pp);
  pthread_create(&b, NULL, poll_port, &pt);
  pthread_join(a, NULL);
  pthread_join(b, NULL);
  // A server that exited (say, its port was taken) did not answer: whoever did is not it.
  int status;
  if (waitpid(pid, &status, WNOHANG) == pid) {
    fprintf(stderr, "probe: the server exited before it was ended (status %d)\n", status);
    return 1;
  }
  kill(pid, SIGTERM);
  for (int i = 0; i < 500; i++) {  // 5 s for a clean exit, then it is killed
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    if (i == 499) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    usleep(10000);
  }
  printf("%lld %lld\n", (long long)pp.answered, (long long)pt.answered);
  return pp.answered < 0 || pt.answered < 0 ? 1 : 0;
}

// ---- churn ----

typedef struct {
  int port;
  int64_t end;
  long done, failed;
  SSL_CTX *ctx;
} churner;

static const char kGetClose[] =
    "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

// One full TLS handshake, one request, the reply read to the server's close; again.
static void *churn_loop(void *arg) {
  churner *w = arg;
  while (now_us() < w->end) {
    conn c;
    if (conn_open(&c, w->port, w->ctx) != 0) {
      w->failed++;
      continue;
    }
    char buf[2048];
    int len = 0, ok = conn_write(&c, kGetClose, (int)sizeof kGetClose - 1) == 0;
    while (ok) {
      int n = conn_read(&c, buf + len, (int)sizeof buf - 1 - len);
      if (n <= 0) break;
      len += n;
      if (len >= (int)sizeof buf - 1) ok = 0;
    }
    buf[len] = 0;
    char *end = strstr(buf, "\r\n\r\n");
    ok = ok && strncmp(buf, "HTTP/1.1 200", 12) == 0 && end && strcmp(end + 4, "ok") == 0;
    conn_close(&c);
    if (ok)
      w->done++;
    else
      w->failed++;
  }
  return NULL;
}

static int cmd_churn(int argc, char **argv) {
  if (argc < 4) return 2;
  int port = atoi(argv[1]), threads = atoi(argv[2]);
  double seconds = atof(argv[3]);
  if (threads < 1) threads = 1;
  recv_timeout_ms = 5000;
  churner *ws = calloc((size_t)threads, sizeof *ws);
  pthread_t *ts = calloc((size_t)threads, sizeof *ts);
  // Each thread has a library context of its own, made before the clock starts: with one
  // shared by all, OpenSSL's global locks took a third of the client's time, and the client
  // rather than the server set the rate.
  for (int t = 0; t < threads; t++) {
    OSSL_LIB_CTX *lib = OSSL_LIB_CTX_new();
    ws[t].ctx = lib ? make_ctx(lib, "\x08http/1.1", 9) : NULL;
    if (!ws[t].ctx) return 1;
  }
  int64_t t0 = now_us(), end = t0 + (int64_t)(seconds * 1e6);
  for (int t = 0; t < threads; t++) {
    ws[t].port = port;
    ws[t].end = end;
    pthread_create(&ts[t], NULL, churn_loop, &ws[t]);
  }
  long done = 0, failed = 0;
  for (int t = 0; t < threads; t++) {
    pthread_join(ts[t], NULL);
    done += ws[t].done;
    failed += ws[t].failed;
  }
  double elapsed = (double)(now_us() - t0) / 1e6;
  printf("connections %ld failed %ld seconds %.3f rate %.2f\n", done, failed, elapsed,
         (double)done / elapsed);
  return 0;
}

// ---- hold ----

typedef struct {
  conn *conns;
  int count, port, mode;  // 0 plain, 1 TLS HTTP/1.1, 2 TLS HTTP/2
  int failed;
} opener;

static void *open_some(void *arg) {
  opener *o = arg;
  for (int i = 0; i < o->count; i++) {
    conn *c = &o->conns[i];
    SSL_CTX *ctx = o->mode == 0 ? NULL : o->mode == 1 ? ctx_h1 : ctx_h2;
    if (conn_open(c, o->port, ctx) != 0) {
      o->failed++;
      continue;
    }
    int r = o->mode == 2 ? h2_exchange(c) : h1_exchange(c);
    if (r != 0) {
      o->failed++;
      conn_close(c);
    }
  }
  return NULL;
}

static volatile sig_atomic_t stop;
static void on_term(int sig) {
  (void)sig;
  stop = 1;
}

static int cmd_hold(int argc, char **argv) {
  if (argc < 6) return 2;
  int mode = strcmp(argv[1], "plain") == 0 ? 0 : strcmp(argv[1], "tls") == 0 ? 1 : 2;
  int port = atoi(argv[2]), count = atoi(argv[3]), threads = atoi(argv[4]);
  int max_s = atoi(argv[5]);
  if (threads < 1) threads = 1;
  signal(SIGTERM, on_term);
  recv_timeout_ms = 10000;
  conn *all = calloc((size_t)count, sizeof *all);
  opener *ops = calloc((size_t)threads, sizeof *ops);
  pthread_t *ts = calloc((size_t)threads, sizeof *ts);
  for (int i = 0; i < count; i++) all[i].fd = -1;
  int per = count / threads, rest = count % threads, at = 0;
  for (int t = 0; t < threads; t++) {
    ops[t].conns = all + at;
    ops[t].count = per + (t < rest);
    ops[t].port = port;
    ops[t].mode = mode;
    at += ops[t].count;
    pthread_create(&ts[t], NULL, open_some, &ops[t]);
  }
  int failed = 0;
  for (int t = 0; t < threads; t++) {
    pthread_join(ts[t], NULL);
    failed += ops[t].failed;
  }
  printf("ready %d failed %d\n", count - failed, failed);
  fflush(stdout);
  int64_t end = now_us() + (int64_t)max_s * 1000000;
  while (!stop && now_us() < end) usleep(10000);
  for (int i = 0; i < count; i++) conn_close(&all[i]);
  return failed ? 1 : 0;
}

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  ctx_h1 = make_ctx(NULL, "\x08http/1.1", 9);
  ctx_h2 = make_ctx(NULL, "\x02h2", 3);
  if (!ctx_h1 || !ctx_h2) return 1;
  if (argc >= 2 && strcmp(argv[1], "start") == 0) return cmd_start(argc - 1, argv + 1);
  if (argc >= 2 && strcmp(argv[1], "churn") == 0) return cmd_churn(argc - 1, argv + 1);
  if (argc >= 2 && strcmp(argv[1], "hold") == 0) return cmd_hold(argc - 1, argv + 1);
  fprintf(stderr, "usage: probe start|churn|hold ...\n");
  return 2;
}
