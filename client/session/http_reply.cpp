// HTTP reply readers (outside proxy and gateway) and the page fetch.
#include "client/session/http_reply.h"

#include <strings.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "client/process/log.h"
#include "client/session/tls_methods.h"
#include "client/session/transport.h"

namespace {
constexpr const char kLogModule[] = "vpn_states";

// Searches `hay_len` bytes with memmem rather than relying on a terminator, so it works on a
// buffer that is only partly filled; null when `needle` is absent.
const char* find(const char* hay, std::size_t hay_len, const char* needle) {
  return static_cast<const char*>(memmem(hay, hay_len, needle, std::strlen(needle)));
}

// EAGAIN and EWOULDBLOCK become kReplyWantRead so that the deadline waits on the fd and retries; 0
// (peer closed) and other errors pass through unchanged.
int sock_result(ssize_t n) {
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kReplyWantRead;
  return static_cast<int>(n);
}
// MSG_PEEK leaves the bytes queued on the socket, so a later sock_read takes exactly the bytes
// chosen after looking; an EINTR is retried.
int sock_peek(void* ctx, char* data, int len) {
  int fd = *static_cast<int*>(ctx);
  ssize_t n;
  do n = recv(fd, data, static_cast<std::size_t>(len), MSG_PEEK);
  while (n < 0 && errno == EINTR);
  return sock_result(n);
}
int sock_read(void* ctx, char* data, int len) {
  int fd = *static_cast<int*>(ctx);
  ssize_t n;
  do n = recv(fd, data, static_cast<std::size_t>(len), 0);
  while (n < 0 && errno == EINTR);
  return sock_result(n);
}
// The socket, TLS and reply layers all pass the same want codes through io_deadline, so these
// constants must stay equal.
static_assert(kReplyWantRead == kIoWantRead && kReplyWantWrite == kIoWantWrite);
static_assert(kTlsWantRead == kIoWantRead && kTlsWantWrite == kIoWantWrite);

// HTTP token characters.
bool tchar(char c) {
  return c != '\0' && (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c));
}

bool same_word(const char* text, std::size_t len, const char* word) {
  return std::strlen(word) == len && strncasecmp(text, word, len) == 0;
}

// Schemes named in one Proxy-Authenticate value: the first token of each
// comma-separated element, unless an "=" follows it (then it is a parameter
// of the challenge before it). Commas inside quoted strings separate nothing.
unsigned schemes_in(const char* v, std::size_t n) {
  unsigned out = 0;
  bool element_start = true;
  std::size_t i = 0;
  while (i < n) {
    const char c = v[i];
    if (c == ',') {
      element_start = true;
      ++i;
    } else if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '"') {
      // A backslash skips the character after it, so an escaped quote does not end the quoted
      // string.
      for (++i; i < n && v[i] != '"'; ++i)
        if (v[i] == '\\') ++i;
      ++i;
      element_start = false;
    } else if (!element_start || !tchar(c)) {
      element_start = false;
      ++i;
    } else {
      element_start = false;
      const std::size_t from = i;
      while (i < n && tchar(v[i])) ++i;
      std::size_t j = i;
      while (j < n && (v[j] == ' ' || v[j] == '\t')) ++j;
      // A first token followed by "=" is a parameter: in "Basic realm=x, charset=UTF-8" the token
      // "charset" is skipped and only Basic is reported.
      if (j < n && v[j] == '=') continue;
      if (same_word(v + from, i - from, "Basic")) out |= PROXY_AUTH_BASIC;
      if (same_word(v + from, i - from, "NTLM")) out |= PROXY_AUTH_NTLM;
    }
  }
  return out;
}

int ssl_peek_fn(void* ctx, char* data, int len) { return tls_peek_nb(static_cast<SSL*>(ctx), data, len); }
int ssl_read_fn(void* ctx, char* data, int len) { return tls_read_nb(static_cast<SSL*>(ctx), data, len); }

}  // namespace

// Holds the last reply header after a reader returns; an NTLM token handed out points into it and
// is overwritten by the next read.
char buf[kReplyBufferSize];

int read_parse_rsp(const http_transport& io, http_rsp* rsp, int* token_len, char** token) {
  auto read_failed = [&io]() {
    if (io.tls)
      VPN_LOG("%s ERROR, errno is %d", "read", errno);
    else
      VPN_LOG("read");
    return -1;
  };
  // Clears indexes 0 to 65534; received never exceeds kReplyHeaderMax (65534), so a zero always
  // follows the header text and it can be read as a C string.
  std::memset(buf, 0, kReplyBufferSize - 1);
  int received = 0;
  // One deadline covers the whole reply, header and body, however the bytes are spread over
  // arrivals.
  io_deadline clock(io.fd, io.tls ? "read_parse_https_rsp" : "read_parse_http_rsp", "reply");
  auto peek = [&](char* d, int len) { return clock.run([&] { return io.peek(io.ctx, d, len); }); };
  auto read = [&](char* d, int len) { return clock.run([&] { return io.read(io.ctx, d, len); }); };

  // Header: look at what has arrived and take only up to the empty line, so
  // whatever follows the header stays in the connection.
  for (;;) {
    int room = kReplyHeaderMax - received;
    // A header that fills 65534 bytes without an empty line is a failure.
    if (room <= 0) return read_failed();
    int n = peek(buf + received, room);
    if (n <= 0) return read_failed();
    if (n > room) n = room;
    // The search starts up to 3 bytes back so that a terminator split across arrivals is found:
    // "\r\n\r" at the end of one chunk and "\n" at the start of the next.
    int from = received >= 3 ? received - 3 : 0;
    const char* end = find(buf + from, static_cast<std::size_t>(received + n - from), "\r\n\r\n");
    // Only bytes up to and including the empty line are consumed. For example, with received = 10
    // and "\r\n\r\n" at buf+20, take = 20 + 4 - 10 = 14.
    int take = end ? static_cast<int>(end - buf) + 4 - received : n;
    int got = read(buf + received, take);
    if (got <= 0 || got > take) return read_failed();
    // The peek wrote n bytes into buf but only got of them were consumed; zeroing the rest keeps
    // unconsumed data out of the header text.
    std::memset(buf + received + got, 0, static_cast<std::size_t>(n - got));
    received += got;
    // When read returned fewer bytes than take, the loop peeks again from the new position.
    if (end && got == take) break;
  }
  const std::size_t text_len = static_cast<std::size_t>(received);

  // Chunked bodies are refused; only a Content-Length body can be skipped.
  if (find(buf, text_len, "Transfer-Encoding:")) return -1;

  uint64_t content_length = 0;
  const char* cl = find(buf, text_len, "Content-Length:");
  // Only these two spellings of the field name are matched.
  if (!cl) cl = find(buf, text_len, "content-length:");
  if (cl) {
    const char* p = cl;
    const char* stop = buf + text_len;
    while (p < stop && (*p < '0' || *p > '9')) {
      // A line end before any digit means the field has no value, which is a failure.
      if (*p == '\r' || *p == '\n') return -1;
      ++p;
    }
    if (p == stop) return -1;
    while (p < stop && *p >= '0' && *p <= '9') {
      content_length = content_length * 10 + static_cast<uint64_t>(*p - '0');
      if (content_length > INT32_MAX) return -1;  // no reply of ours is that long
      ++p;
    }
  } else if (io.tls) {
    VPN_LOG("No content length found");
  }

  // The status is found by a substring search over the whole header, not only the status line.
  if (find(buf, text_len, "HTTP/1.1 200") || find(buf, text_len, "HTTP/1.0 200")) {
    rsp->status = HTTP_RSP_OK;
    if (io.tls) VPN_LOG("HTTP RESPOND=HTTP/1.1 200");
  } else if (find(buf, text_len, "HTTP/1.1 407") || find(buf, text_len, "HTTP/1.0 407")) {
    const char* auth = find(buf, text_len, "Proxy-Authenticate: NTLM ");
    if (auth) {
      rsp->status = HTTP_RSP_NTLM_CHALLENGE;
      // 25 is the length of "Proxy-Authenticate: NTLM ", so tok starts at the base64 token; the
      // length runs to the line end because the token is not NUL-terminated there.
      char* tok = buf + (auth - buf) + 25;
      char* tok_end = tok;
      while (tok_end < buf + text_len && *tok_end != '\r' && *tok_end != '\n') ++tok_end;
      if (token) *token = tok;
      if (token_len) *token_len = static_cast<int>(tok_end - tok);
    } else {
      // A 407 without an NTLM challenge is reported as HTTP_HEAD_INVALID.
      rsp->status = HTTP_HEAD_INVALID;
      if (io.tls) VPN_LOG("HTTP RESPOND=HTTP_HEAD_INVALID");
    }
  } else {
    rsp->status = HTTP_RSP_OTHER;
    if (io.tls) VPN_LOG("HTTP RESPOND=not found HTTP/1.1 407");
  }

  // Body: read exactly the announced length into scratch, so the header (and
  // the token in it) stays intact and the next message is left in place.
  char scratch[4096];
  // With no Content-Length, content_length stays 0 and no body is read.
  while (content_length > 0) {
    int want = content_length < sizeof scratch ? static_cast<int>(content_length) : static_cast<int>(sizeof scratch);
    int n = read(scratch, want);
    if (n <= 0 || n > want) return read_failed();
    content_length -= static_cast<uint64_t>(n);
  }
  return 0;
}

unsigned proxy_auth_offered(const char* h, std::size_t len) {
  unsigned out = 0;
  bool status_line = true;
  bool in_field = false;  // a folded line continues the field before it
  std::size_t i = 0;
  while (i < len) {
    std::size_t next = i;
    while (next < len && h[next] != '\n') ++next;
    std::size_t end = next;
    if (end > i && h[end - 1] == '\r') --end;
    if (end == i) break;  // the empty line ends the header
    if (status_line) {
      status_line = false;
    } else if (h[i] == ' ' || h[i] == '\t') {
      if (in_field) out |= schemes_in(h + i, end - i);
    } else {
      const char* colon = static_cast<const char*>(std::memchr(h + i, ':', end - i));
      in_field = colon && same_word(h + i, static_cast<std::size_t>(colon - (h + i)), "Proxy-Authenticate");
      if (in_field) out |= schemes_in(colon + 1, static_cast<std::size_t>(h + end - (colon + 1)));
    }
    i = next + 1;
  }
  return out;
}

int read_parse_http_rsp(int sock, http_rsp* rsp, int* token_len, char** token) {
  // The transport keeps a pointer to `sock`, which lives for the whole call.
  http_transport io{&sock, sock_peek, sock_read, false, sock};
  return read_parse_rsp(io, rsp, token_len, token);
}

int read_parse_https_rsp(SSL* ssl, http_rsp* rsp, int* token_len, char** token) {
  http_transport io{ssl, ssl_peek_fn, ssl_read_fn, true, tls_fd(ssl)};
  return read_parse_rsp(io, rsp, token_len, token);
}

int ssl_get_page(SSL* ssl, const char* request, char* page, unsigned capacity, unsigned* out_len) {
  *out_len = 0;
  VPN_LOG_LINES("ssl_get_page: sending logout to vpn(%s)\n", log_request(request).c_str());
  const int req_len = static_cast<int>(std::strlen(request));
  int w = tls_write(ssl, request, req_len);
  // A partial write counts as a failed write.
  if (w < req_len) {
    int e = errno;
    VPN_LOG("ssl_get_page: write fail, errno: %d, ssl error: %d\n", e, tls_error_class(ssl, w));
    return GETPAGE_WRITE_FAILED;
  }
  VPN_LOG("ssl_get_page: recieving send logout to vpn\n");
  unsigned received = 0;
  unsigned limit = capacity;
  bool header_seen = false;
  io_deadline clock(tls_fd(ssl), __func__, "reply");
  while (received < limit) {
    unsigned ask = limit - received;
    // tls_read_nb takes an int length, so a single request is capped at INT_MAX bytes.
    if (ask > INT_MAX) ask = INT_MAX;
    int n = clock.run([&] { return tls_read_nb(ssl, page + received, static_cast<int>(ask)); });
    if (n <= 0) {
      int e = errno;
      VPN_LOG("ssl_get_page: read fail, errno: %d, ssl error: %d\n", e, tls_error_class(ssl, n));
      return GETPAGE_READ_FAILED;
    }
    const std::size_t total = received + static_cast<unsigned>(n);
    // The header is examined only once, when the first "\r\n\r\n" appears in the bytes received so
    // far.
    if (!header_seen && find(page, total, "\r\n\r\n")) {
      header_seen = true;
      const char* cl = find(page, total, "Content-Length:");
      // With no Content-Length, whatever has arrived is the page and nothing more is read.
      if (!cl) {
        VPN_LOG("ssl_get_page: content length not found, stop recv\n");
        *out_len = static_cast<unsigned>(total);
        return GETPAGE_OK;
      }
      // 15 is the length of "Content-Length:".
      const char* p = cl + 15;
      const char* stop = page + total;
      while (p < stop && (*p == ' ' || *p == '\t')) ++p;
      bool negative = false;
      if (p < stop && (*p == '-' || *p == '+')) negative = *p++ == '-';
      uint64_t value = 0;
      while (p < stop && *p >= '0' && *p <= '9' && value <= UINT_MAX) value = value * 10 + static_cast<uint64_t>(*p++ - '0');
      // A sign of "-5" gives shown = 4294967291; either way the caller gets GETPAGE_TOO_SMALL and
      // a length in out_len.
      if (negative || value > capacity) {
        // Shown as the unsigned word the signed value makes.
        unsigned shown = negative ? static_cast<unsigned>(-static_cast<int64_t>(value))
                                  : (value > UINT_MAX ? UINT_MAX : static_cast<unsigned>(value));
        *out_len = shown;
        VPN_LOG("ssl_get_page: buffer too small, buffer length %u, content length %u\n", capacity, shown);
        return GETPAGE_TOO_SMALL;
      }
      // From here on, reading stops once the bytes received (header included) reach the announced
      // value.
      limit = static_cast<unsigned>(value);
    }
    received = static_cast<unsigned>(total);
  }
  *out_len = received;
  return GETPAGE_OK;
}
