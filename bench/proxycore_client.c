/* A tight loop of short connections through a local proxy, and the loopback source they fetch from: the
 * cheapest client and server there can be, so that what a run costs beyond them is the proxy's. Driven by
 * bench/proxycore_connect.py, which measures the proxies' own CPU time around a run.
 *
 *   proxycore_client serve
 *       binds 127.0.0.1 on a free port, prints it, and answers each connection's 8-byte little-endian count
 *       with that many bytes, then closes it (one thread, epoll); a count with its top bit set keeps the
 *       connection open for the next count.
 *   proxycore_client connect PROXY_PORT TARGET_PORT COUNT BYTES socks|http
 *       COUNT times in a row: connect to the proxy, open a tunnel to 127.0.0.1:TARGET_PORT (SOCKS5: greeting,
 *       then the request, each after the other's answer; or HTTP CONNECT), ask for BYTES, read them to the
 *       end, close. Prints the connections per second and the p50 and p99 of one connection's time, in us.
 *   proxycore_client kept PROXY_PORT TARGET_PORT COUNT BIG SMALL
 *       one SOCKS5 tunnel kept open: COUNT times an answer of BIG bytes, then one of SMALL bytes; prints the
 *       p50 and p99 of the SMALL answers' round trips, in us.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static void die(const char* what) {
    perror(what);
    exit(1);
}

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

/* --- the source ------------------------------------------------------------------------------------- */

enum { kMaxConns = 4096 };

/* A count with this bit set keeps the connection open for the next count once its answer is out. */
#define KEEP (UINT64_C(1) << 63)

struct Conn {
    int fd;
    unsigned char head[8];
    size_t have;     /* bytes of the count read so far */
    uint64_t remain; /* answer bytes still to write */
    int keep;
};

static struct Conn* conns[kMaxConns];
static unsigned char block[256 * 1024];

static void drop(int ep, struct Conn* c) {
    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
    close(c->fd);
    conns[c->fd] = NULL;
    free(c);
}

/* Moves one connection on as far as it goes without waiting; 0 once it is done. */
static int step(int ep, struct Conn* c) {
again:
    while (c->have < sizeof c->head) {
        ssize_t n = read(c->fd, c->head + c->have, sizeof c->head - c->have);
        if (n > 0) {
            c->have += (size_t)n;
            if (c->have == sizeof c->head) {
                memcpy(&c->remain, c->head, sizeof c->remain);
                c->keep = (c->remain & KEEP) != 0;
                c->remain &= ~KEEP;
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return 1;
        return 0;
    }
    while (c->remain > 0) {
        size_t want = c->remain < sizeof block ? (size_t)c->remain : sizeof block;
        ssize_t n = send(c->fd, block, want, MSG_NOSIGNAL);
        if (n > 0) {
            c->remain -= (uint64_t)n;
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            struct epoll_event ev = {.events = EPOLLOUT, .data.fd = c->fd};
            epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
            return 1;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return 0;
    }
    if (!c->keep)
        return 0;
    c->have = 0;
    struct epoll_event ev = {.events = EPOLLIN, .data.fd = c->fd};
    epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
    goto again;
}

static _Noreturn void serve(void) {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    if (bind(lfd, (struct sockaddr*)&a, sizeof a) != 0 || listen(lfd, 1024) != 0)
        die("bind");
    socklen_t len = sizeof a;
    getsockname(lfd, (struct sockaddr*)&a, &len);
    printf("%d\n", ntohs(a.sin_port));
    fflush(stdout);
    memset(block, 'x', sizeof block);
    int ep = epoll_create1(0);
    struct epoll_event ev = {.events = EPOLLIN, .data.fd = lfd};
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    struct epoll_event ready[64];
    for (;;) {
        int n = epoll_wait(ep, ready, 64, -1);
        for (int i = 0; i < n; ++i) {
            int fd = ready[i].data.fd;
            if (fd == lfd) {
                int cfd;
                while ((cfd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
                    if (cfd >= kMaxConns) {
                        close(cfd);
                        continue;
                    }
                    setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    struct Conn* c = calloc(1, sizeof *c);
                    c->fd = cfd;
                    conns[cfd] = c;
                    /* The request is usually there by the time the connection is accepted. */
                    if (!step(ep, c)) {
                        close(cfd);
                        conns[cfd] = NULL;
                        free(c);
                        continue;
                    }
                    struct epoll_event cev = {.events = EPOLLIN, .data.fd = cfd};
                    epoll_ctl(ep, EPOLL_CTL_ADD, cfd, &cev);
                }
                continue;
            }
            if (conns[fd] != NULL && !step(ep, conns[fd]))
                drop(ep, conns[fd]);
        }
    }
}

/* --- the client ------------------------------------------------------------------------------------- */

static void read_exact(int fd, unsigned char* into, size_t len) {
    while (len > 0) {
        ssize_t n = read(fd, into, len);
        if (n <= 0)
            die("read");
        into += n;
        len -= (size_t)n;
    }
}

static void write_all(int fd, const void* data, size_t len) {
    if (send(fd, data, len, MSG_NOSIGNAL) != (ssize_t)len)
        die("send");
}

/* Reads an HTTP head up to its blank line, byte runs at a time; bytes after it are not expected. */
static void read_http_head(int fd) {
    char head[1024];
    size_t have = 0;
    for (;;) {
        ssize_t n = read(fd, head + have, sizeof head - 1 - have);
        if (n <= 0)
            die("read");
        have += (size_t)n;
        head[have] = 0;
        if (strstr(head, "\r\n\r\n") != NULL)
            break;
        if (have == sizeof head - 1) {
            fprintf(stderr, "head too long\n");
            exit(1);
        }
    }
    if (strncmp(head, "HTTP/1.1 200", 12) != 0 && strncmp(head, "HTTP/1.0 200", 12) != 0) {
        fprintf(stderr, "refused: %s\n", head);
        exit(1);
    }
}

static int by_value(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

/* Connects to the proxy on loopback and opens a tunnel through it to 127.0.0.1:TARGET_PORT: SOCKS5 (the
 * greeting, then the request, each after the other's answer) or HTTP CONNECT. */
static int open_tunnel(int proxy_port, int target_port, int http) {
    struct sockaddr_in proxy = {.sin_family = AF_INET,
                                .sin_port = htons((uint16_t)proxy_port),
                                .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    int one = 1;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        die("socket");
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, (struct sockaddr*)&proxy, sizeof proxy) != 0)
        die("connect");
    if (http) {
        char head[128];
        int len = snprintf(head, sizeof head, "CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n",
                           target_port, target_port);
        write_all(fd, head, (size_t)len);
        read_http_head(fd);
        return fd;
    }
    unsigned char request[10] = {
        5, 1, 0, 1, 127, 0, 0, 1, (unsigned char)(target_port >> 8), (unsigned char)target_port};
    unsigned char reply[10];
    write_all(fd, "\x05\x01\x00", 3);
    read_exact(fd, reply, 2);
    write_all(fd, request, sizeof request);
    read_exact(fd, reply, 10);
    if (reply[1] != 0) {
        fprintf(stderr, "socks reply %d\n", reply[1]);
        exit(1);
    }
    return fd;
}

/* Prints the p50 and p99 of `count` times, after `before` (text ahead of them on the line). */
static void print_percentiles(const char* before, double* took, long count) {
    qsort(took, (size_t)count, sizeof *took, by_value);
    printf("%s%.1f %.1f\n", before, took[count / 2], took[count * 99 / 100]);
}

static int connect_loop(int proxy_port, int target_port, long count, uint64_t bytes, int http) {
    static unsigned char answer[256 * 1024];
    double* took = malloc(sizeof(double) * (size_t)count);
    double start = now_us();
    for (long i = 0; i < count; ++i) {
        double t0 = now_us();
        int fd = open_tunnel(proxy_port, target_port, http);
        write_all(fd, &bytes, sizeof bytes);
        uint64_t got = 0;
        for (;;) {
            ssize_t n = read(fd, answer, sizeof answer);
            if (n < 0)
                die("read");
            if (n == 0)
                break;
            got += (uint64_t)n;
        }
        close(fd);
        if (got != bytes) {
            fprintf(stderr, "answer of %llu bytes, not %llu\n", (unsigned long long)got,
                    (unsigned long long)bytes);
            return 1;
        }
        took[i] = now_us() - t0;
    }
    char rate[64];
    snprintf(rate, sizeof rate, "%.1f ", (double)count / ((now_us() - start) / 1e6));
    print_percentiles(rate, took, count);
    free(took);
    return 0;
}

static void read_answer(int fd, unsigned char* buf, size_t size, uint64_t bytes) {
    uint64_t got = 0;
    while (got < bytes) {
        ssize_t n = read(fd, buf, size < bytes - got ? size : (size_t)(bytes - got));
        if (n <= 0)
            die("read");
        got += (uint64_t)n;
    }
}

/* One kept connection: COUNT pairs of a BIG answer and then a SMALL one, each asked for once the one
 * before it has been read whole. Prints the p50 and p99 of the small answers' round trips, in us. */
static int kept_loop(int proxy_port, int target_port, long count, uint64_t big, uint64_t small) {
    static unsigned char answer[256 * 1024];
    double* took = malloc(sizeof(double) * (size_t)count);
    int fd = open_tunnel(proxy_port, target_port, 0);
    for (long i = 0; i < count; ++i) {
        uint64_t ask = big | KEEP;
        write_all(fd, &ask, sizeof ask);
        read_answer(fd, answer, sizeof answer, big);
        double t0 = now_us();
        ask = small | KEEP;
        write_all(fd, &ask, sizeof ask);
        read_answer(fd, answer, sizeof answer, small);
        took[i] = now_us() - t0;
    }
    close(fd);
    print_percentiles("", took, count);
    free(took);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "serve") == 0)
        serve();
    if (argc == 7 && strcmp(argv[1], "connect") == 0)
        return connect_loop(atoi(argv[2]), atoi(argv[3]), atol(argv[4]), strtoull(argv[5], NULL, 10),
                            strcmp(argv[6], "http") == 0);
    if (argc == 7 && strcmp(argv[1], "kept") == 0)
        return kept_loop(atoi(argv[2]), atoi(argv[3]), atol(argv[4]), strtoull(argv[5], NULL, 10),
                         strtoull(argv[6], NULL, 10));
    fprintf(stderr,
            "usage: %s serve | connect PROXY_PORT TARGET_PORT COUNT BYTES socks|http | "
            "kept PROXY_PORT TARGET_PORT COUNT BIG SMALL\n",
            argv[0]);
    return 2;
}
