/* min_client: the least SMTP client that sends a given mail, the yardstick of the CPU figures.
 *
 *   min_client ADDRESS PORT DATA_FILE MAILS [CA_FILE [EHLO_PAUSE_MS]]
 *
 * One session: greeting, EHLO, with CA_FILE STARTTLS and a handshake that checks the server's
 * certificate against that file alone (and its address), EHLO again; then MAILS times MAIL FROM
 * and RCPT TO in one send, DATA, the bytes of DATA_FILE as they are (the mail data as a server
 * received it: leading dots doubled, the terminating line included), and the verdict; QUIT.
 * Every reply is read whole and must be positive; exit status 0 when all were. No trace, no
 * settings, no time-outs: what is left is the dialogue and the TLS library's own work.
 * EHLO_PAUSE_MS: each EHLO's reply is read no sooner than that long after the command went, as
 * smtpmail reads it (the same pause, and the caches it leaves cold). */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int fd = -1;
static SSL* ssl = NULL;
static char buffer[16384];
static size_t have = 0;

static int put(const char* data, size_t length) {
    while (length > 0) {
        const int n = ssl != NULL ? SSL_write(ssl, data, (int)length)
                                  : (int)send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0)
            return 0;
        data += n;
        length -= (size_t)n;
    }
    return 1;
}

/* One whole reply; its code, or 0 when the connection failed. */
static int reply(void) {
    for (;;) {
        /* Each complete line: a last line is "ddd " (or "ddd" and the line end). */
        size_t start = 0;
        for (size_t i = 0; i < have; ++i) {
            if (buffer[i] != '\n')
                continue;
            const int last = i - start < 4 || buffer[start + 3] != '-';
            const int code = atoi(buffer + start);
            start = i + 1;
            if (last) {
                memmove(buffer, buffer + start, have - start);
                have -= start;
                return code;
            }
        }
        if (have == sizeof buffer)
            have = 0;
        const int n = ssl != NULL ? SSL_read(ssl, buffer + have, (int)(sizeof buffer - have))
                                  : (int)recv(fd, buffer + have, sizeof buffer - have, 0);
        if (n <= 0)
            return 0;
        have += (size_t)n;
    }
}

static unsigned ehlo_pause_ms = 0;

static int command(const char* text, int want) {
    if (!put(text, strlen(text)))
        return 0;
    if (ehlo_pause_ms > 0 && strncmp(text, "EHLO", 4) == 0)
        usleep(ehlo_pause_ms * 1000u);
    return reply() / 100 == want;
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr,
                "usage: min_client ADDRESS PORT DATA_FILE MAILS [CA_FILE [EHLO_PAUSE_MS]]\n");
        return 64;
    }
    FILE* f = fopen(argv[3], "rb");
    if (f == NULL)
        return 1;
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    char* data = malloc((size_t)size + 1);
    if (data == NULL || fread(data, 1, (size_t)size, f) != (size_t)size)
        return 1;
    fclose(f);
    const int mails = atoi(argv[4]);
    if (argc > 6)
        ehlo_pause_ms = (unsigned)atoi(argv[6]);

    struct sockaddr_in where = {0};
    where.sin_family = AF_INET;
    where.sin_port = htons((unsigned short)atoi(argv[2]));
    inet_pton(AF_INET, argv[1], &where.sin_addr);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(fd, (struct sockaddr*)&where, sizeof where) != 0 || reply() / 100 != 2 ||
        !command("EHLO min.test\r\n", 2))
        return 1;
    if (argc > 5) {
        if (!command("STARTTLS\r\n", 2))
            return 1;
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, NULL);
        if (SSL_CTX_load_verify_locations(context, argv[5], NULL) != 1)
            return 1;
        ssl = SSL_new(context);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), argv[1]);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) {
            ERR_print_errors_fp(stderr);
            return 1;
        }
        have = 0;
        if (!command("EHLO min.test\r\n", 2))
            return 1;
    }
    for (int i = 0; i < mails; ++i) {
        const char* envelope = "MAIL FROM:<controller@plant.test>\r\nRCPT TO:<ops@plant.test>\r\n";
        if (!put(envelope, strlen(envelope)) || reply() / 100 != 2 || reply() / 100 != 2 ||
            !command("DATA\r\n", 3) || !put(data, (size_t)size) || reply() / 100 != 2)
            return 1;
    }
    if (!command("QUIT\r\n", 2))
        return 1;
    if (ssl != NULL)
        SSL_shutdown(ssl);
    close(fd);
    return 0;
}
