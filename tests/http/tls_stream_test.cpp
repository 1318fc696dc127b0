// TlsServerStream over real loopback connections, with Asio's TLS stream, raw sockets and plain
// OpenSSL as the clients: handshakes good and bad, data of every size both ways, HTTP through
// Beast, both directions at once, the ways a connection ends, cancellation, moves, where
// completions run. What an idle connection costs next to Asio's TLS stream is a figure, not a
// check: bench/idle_cost.sh.
#include "http/tls_stream.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using ClientStream = ssl::stream<tcp::socket>;
using Strand = asio::strand<asio::io_context::executor_type>;

// What Beast and the server code need of the type.
static_assert(beast::is_async_read_stream<TlsServerStream>::value);
static_assert(beast::is_async_write_stream<TlsServerStream>::value);
static_assert(std::is_same_v<beast::lowest_layer_type<TlsServerStream>, tcp::socket>);
static_assert(std::is_nothrow_move_constructible_v<TlsServerStream>);
static_assert(std::is_nothrow_move_assignable_v<TlsServerStream>);

// A throwaway P-256 key and self-signed certificate for "localhost".
void useSelfSignedIdentity(SSL_CTX* ctx) {
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(key);
  X509Ptr cert(X509_new());
  ASSERT_TRUE(cert);
  ASSERT_EQ(X509_set_version(cert.get(), 2), 1);
  ASSERT_EQ(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1), 1);
  ASSERT_TRUE(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600));
  ASSERT_TRUE(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600));
  ASSERT_EQ(X509_set_pubkey(cert.get(), key.get()), 1);
  X509_NAME* name = X509_get_subject_name(cert.get());
  ASSERT_EQ(
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0),
      1);
  ASSERT_EQ(X509_set_issuer_name(cert.get(), name), 1);
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  ASSERT_EQ(SSL_CTX_use_certificate(ctx, cert.get()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx, key.get()), 1);
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const unsigned char kOurs[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kOurs, sizeof kOurs - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// The server context as the application sets it up: certificate, TLS 1.2 at least, ALPN,
// released buffers.
// Every choice a test here relies on is set, so that a host's OpenSSL configuration (which
// may turn tickets off or cap the version) cannot change what the TLS stream is tested with.
void configureServer(SSL_CTX* ctx) {
  useSelfSignedIdentity(ctx);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 2);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
}

// Bytes that do not repeat with any short period, so that a lost, doubled or reordered record
// shows.
std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u + seed;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

bool onStrandOf(TlsServerStream& s) {
  TlsServerStream::executor_type ex = s.get_executor();
  return ex.target<Strand>()->running_in_this_thread();
}

std::string describe(const std::optional<error_code>& ec) {
  return ec ? ec->message() : std::string("no completion");
}

class TlsServerStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configureServer(serverTls.native_handle());
    clientTls.set_verify_mode(ssl::verify_none);
    SSL_CTX_set_min_proto_version(clientTls.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(clientTls.native_handle(), TLS1_3_VERSION);
    SSL_CTX_clear_options(clientTls.native_handle(), SSL_OP_NO_TICKET);
  }

  // A TCP connection whose two ends each run on a strand of their own.
  struct TcpPair {
    tcp::socket server;
    tcp::socket client;
  };
  TcpPair connectTcp() {
    tcp::socket client(asio::make_strand(ioc));
    client.connect(acceptor.local_endpoint());
    tcp::socket server(asio::make_strand(ioc));
    acceptor.accept(server);
    return {std::move(server), std::move(client)};
  }

  // A connection with both handshakes done. `maxVersion` caps the client's TLS version,
  // `alpn` is what the client offers (wire format).
  struct TlsPair {
    TlsServerStream server;
    ClientStream client;
  };
  TlsPair connectTls(int maxVersion = 0, std::string_view alpn = {}) {
    TcpPair t = connectTcp();
    TlsPair p{TlsServerStream(std::move(t.server), serverTls.native_handle()),
              ClientStream(std::move(t.client), clientTls)};
    if (maxVersion) SSL_set_max_proto_version(p.client.native_handle(), maxVersion);
    if (!alpn.empty()) {
      SSL_set_alpn_protos(p.client.native_handle(),
                          reinterpret_cast<const unsigned char*>(alpn.data()),
                          static_cast<unsigned>(alpn.size()));
    }
    std::optional<error_code> serverEc, clientEc;
    p.server.async_handshake([&](error_code ec) { serverEc = ec; });
    p.client.async_handshake(ssl::stream_base::client, [&](error_code ec) { clientEc = ec; });
    run();
    EXPECT_EQ(serverEc, error_code()) << describe(serverEc);
    EXPECT_EQ(clientEc, error_code()) << describe(clientEc);
    return p;
  }

  // Runs the io_context on several threads until it runs out of work.
  void run(int threads = 4) {
    ioc.restart();
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([this] { ioc.run(); });
    for (auto& t : pool) t.join();
  }

  // Sends `data` from the client and checks it arrives whole at the server.
  void expectCarries(TlsServerStream& server, ClientStream& client, const std::string& data) {
    std::string got(data.size(), '\0');
    error_code readEc, writeEc;
    asio::async_read(server, asio::buffer(got), [&](error_code ec, std::size_t) { readEc = ec; });
    asio::async_write(client, asio::buffer(data),
                      [&](error_code ec, std::size_t) { writeEc = ec; });
    run();
    EXPECT_FALSE(readEc) << readEc.message();
    EXPECT_FALSE(writeEc) << writeEc.message();
    EXPECT_TRUE(got == data);
  }

  asio::io_context ioc;
  ssl::context serverTls{ssl::context::tls_server};
  ssl::context clientTls{ssl::context::tls_client};
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

TEST_F(TlsServerStreamTest, HandshakeAgreesOnVersionAndProtocol) {
  struct Case {
    const char* name;
    int maxVersion;
    std::string_view alpn;
    int wantVersion;
    std::string_view wantProtocol;
  };
  const Case cases[] = {
      {"TLS 1.3 offering h2", 0, std::string_view("\x02h2\x08http/1.1", 12), TLS1_3_VERSION, "h2"},
      {"TLS 1.2 offering http/1.1", TLS1_2_VERSION, "\x08http/1.1", TLS1_2_VERSION, "http/1.1"},
      {"TLS 1.3 offering nothing", 0, {}, TLS1_3_VERSION, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPair p = connectTls(c.maxVersion, c.alpn);
    SSL* s = p.server.ssl();
    EXPECT_EQ(SSL_is_server(s), 1);
    EXPECT_EQ(SSL_version(s), c.wantVersion);
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(s, &proto, &len);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(proto), len), c.wantProtocol);
  }
}

TEST_F(TlsServerStreamTest, EchoesEverySizeBothWays) {
  struct Case {
    const char* name;
    int maxVersion;
    std::size_t size;
  };
  const Case cases[] = {
      {"1 byte, TLS 1.3", 0, 1},
      {"one full record, TLS 1.3", 0, 16384},
      {"a record and a byte, TLS 1.3", 0, 16385},
      {"1 MiB, TLS 1.3", 0, 1 << 20},
      {"1 byte, TLS 1.2", TLS1_2_VERSION, 1},
      {"one full record, TLS 1.2", TLS1_2_VERSION, 16384},
      {"1 MiB, TLS 1.2", TLS1_2_VERSION, 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPair p = connectTls(c.maxVersion);
    const std::string sent = pattern(c.size, 1);
    std::string atServer(c.size, '\0'), back(c.size, '\0');
    error_code serverEc, clientEc;
    asio::async_read(p.server, asio::buffer(atServer), [&](error_code ec, std::size_t) {
      if (ec) {
        serverEc = ec;
        return;
      }
      asio::async_write(p.server, asio::buffer(atServer),
                        [&](error_code ec, std::size_t) { serverEc = ec; });
    });
    asio::async_write(p.client, asio::buffer(sent), [&](error_code ec, std::size_t) {
      if (ec) {
        clientEc = ec;
        return;
      }
      asio::async_read(p.client, asio::buffer(back),
                       [&](error_code ec, std::size_t) { clientEc = ec; });
    });
    run();
    EXPECT_FALSE(serverEc) << serverEc.message();
    EXPECT_FALSE(clientEc) << clientEc.message();
    EXPECT_TRUE(atServer == sent);
    EXPECT_TRUE(back == sent);
  }
}

TEST_F(TlsServerStreamTest, CarriesAnHttpExchangeThroughBeast) {
  TlsPair p = connectTls(0, "\x08http/1.1");
  const std::string requestBody = pattern(5000, 2);
  const std::string replyBody = pattern(100000, 3);

  beast::flat_buffer serverBuffer;
  bhttp::request_parser<bhttp::string_body> parser;
  bhttp::request<bhttp::string_body> seen;
  bhttp::response<bhttp::string_body> reply;
  error_code serverEc;
  bhttp::async_read_header(p.server, serverBuffer, parser, [&](error_code ec, std::size_t) {
    if (ec) {
      serverEc = ec;
      return;
    }
    bhttp::async_read(p.server, serverBuffer, parser, [&](error_code ec, std::size_t) {
      if (ec) {
        serverEc = ec;
        return;
      }
      seen = parser.release();
      reply.version(11);
      reply.result(bhttp::status::ok);
      reply.set(bhttp::field::content_type, "application/octet-stream");
      reply.body() = replyBody;
      reply.prepare_payload();
      bhttp::async_write(p.server, reply, [&](error_code ec, std::size_t) { serverEc = ec; });
    });
  });

  bhttp::request<bhttp::string_body> request(bhttp::verb::post, "/upload?x=1", 11);
  request.set(bhttp::field::host, "localhost");
  request.body() = requestBody;
  request.prepare_payload();
  beast::flat_buffer clientBuffer;
  bhttp::response<bhttp::string_body> answer;
  error_code clientEc;
  bhttp::async_write(p.client, request, [&](error_code ec, std::size_t) {
    if (ec) {
      clientEc = ec;
      return;
    }
    bhttp::async_read(p.client, clientBuffer, answer,
                      [&](error_code ec, std::size_t) { clientEc = ec; });
  });
  run();

  EXPECT_FALSE(serverEc) << serverEc.message();
  EXPECT_FALSE(clientEc) << clientEc.message();
  EXPECT_EQ(seen.method(), bhttp::verb::post);
  EXPECT_EQ(seen.target(), "/upload?x=1");
  EXPECT_TRUE(seen.body() == requestBody);
  EXPECT_EQ(answer.result(), bhttp::status::ok);
  EXPECT_EQ(answer[bhttp::field::content_type], "application/octet-stream");
  EXPECT_TRUE(answer.body() == replyBody);

  // The server code reaches the socket through Beast for socket options.
  error_code ec;
  beast::get_lowest_layer(p.server).set_option(asio::socket_base::linger(true, 0), ec);
  EXPECT_FALSE(ec);
}

// HTTP/2 reads while it writes. A stream that let one direction's wait swallow the other's
// wake-up, or that ran SSL_read and SSL_write at once, stalls or corrupts here. The client
// also asks for key updates while both directions are busy, so that the server's reads must
// make its writes send a KeyUpdate of their own.
TEST_F(TlsServerStreamTest, ReadsAndWritesAtTheSameTime) {
  struct Case {
    const char* name;
    int maxVersion;
    bool keyUpdates;
    bool handlersElsewhere;  // the server's handlers bound to two other strands
  };
  const Case cases[] = {
      {"TLS 1.3 with key updates", 0, true, false},
      {"TLS 1.3", 0, false, false},
      {"TLS 1.2", TLS1_2_VERSION, false, false},
      // The stream's steps must stay on the socket's strand whatever the handlers carry, or
      // SSL_read and SSL_write run on two threads at once.
      {"TLS 1.3, handlers on other strands", 0, true, true},
  };
  constexpr std::size_t kSize = 4 << 20;
  constexpr std::size_t kChunk = 256 << 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPair p = connectTls(c.maxVersion);
    const std::string up = pattern(kSize, 4), down = pattern(kSize, 5);
    std::string gotUp(kSize, '\0'), gotDown(kSize, '\0');
    error_code serverRead, serverWrite, clientRead, clientWrite;

    auto onRead = [&](error_code ec, std::size_t) { serverRead = ec; };
    auto onWrite = [&](error_code ec, std::size_t) { serverWrite = ec; };
    if (c.handlersElsewhere) {
      asio::async_read(p.server, asio::buffer(gotUp),
                       asio::bind_executor(asio::make_strand(ioc), onRead));
      asio::async_write(p.server, asio::buffer(down),
                        asio::bind_executor(asio::make_strand(ioc), onWrite));
    } else {
      asio::async_read(p.server, asio::buffer(gotUp), onRead);
      asio::async_write(p.server, asio::buffer(down), onWrite);
    }

    asio::async_read(p.client, asio::buffer(gotDown),
                     [&](error_code ec, std::size_t) { clientRead = ec; });
    std::size_t offset = 0;
    std::function<void()> writeChunk = [&] {
      if (offset == kSize) return;
      if (c.keyUpdates) {
        ASSERT_EQ(SSL_key_update(p.client.native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
      }
      asio::async_write(p.client, asio::buffer(up.data() + offset, kChunk),
                        [&](error_code ec, std::size_t n) {
                          offset += n;
                          if (ec) {
                            clientWrite = ec;
                            return;
                          }
                          writeChunk();
                        });
    };
    asio::dispatch(p.client.get_executor(), writeChunk);
    run();

    EXPECT_FALSE(serverRead) << serverRead.message();
    EXPECT_FALSE(serverWrite) << serverWrite.message();
    EXPECT_FALSE(clientRead) << clientRead.message();
    EXPECT_FALSE(clientWrite) << clientWrite.message();
    EXPECT_TRUE(gotUp == up);
    EXPECT_TRUE(gotDown == down);
  }
}

// The server's own arrangement: one io_context per thread, run by that thread alone, and the
// sockets on its plain executor (no strand).
TEST_F(TlsServerStreamTest, WorksOnAnIoContextRunByOneThread) {
  asio::io_context single(1);
  tcp::acceptor singleAcceptor(single, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket clientSocket(single), serverSocket(single);
  clientSocket.connect(singleAcceptor.local_endpoint());
  singleAcceptor.accept(serverSocket);
  TlsServerStream server(std::move(serverSocket), serverTls.native_handle());
  ClientStream client(std::move(clientSocket), clientTls);

  constexpr std::size_t kSize = 1 << 20;
  const std::string up = pattern(kSize, 11), down = pattern(kSize, 12);
  std::string gotUp(kSize, '\0'), gotDown(kSize, '\0');
  error_code serverEc, serverRead, serverWrite, clientEc, clientRead, clientWrite;
  server.async_handshake([&](error_code ec) {
    serverEc = ec;
    if (ec) return;
    asio::async_read(server, asio::buffer(gotUp),
                     [&](error_code ec, std::size_t) { serverRead = ec; });
    asio::async_write(server, asio::buffer(down),
                      [&](error_code ec, std::size_t) { serverWrite = ec; });
  });
  client.async_handshake(ssl::stream_base::client, [&](error_code ec) {
    clientEc = ec;
    if (ec) return;
    ASSERT_EQ(SSL_key_update(client.native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
    asio::async_read(client, asio::buffer(gotDown),
                     [&](error_code ec, std::size_t) { clientRead = ec; });
    asio::async_write(client, asio::buffer(up),
                      [&](error_code ec, std::size_t) { clientWrite = ec; });
  });
  single.run();
  for (const error_code& ec :
       {serverEc, serverRead, serverWrite, clientEc, clientRead, clientWrite}) {
    EXPECT_FALSE(ec) << ec.message();
  }
  EXPECT_TRUE(gotUp == up);
  EXPECT_TRUE(gotDown == down);
}

TEST_F(TlsServerStreamTest, ReportsHowThePeerEnded) {
  enum class End { closeNotify, finOnly, reset };
  struct Case {
    const char* name;
    int maxVersion;
    End end;
    error_code want;
  };
  const Case cases[] = {
      {"close_notify", 0, End::closeNotify, asio::error::eof},
      {"close_notify, TLS 1.2", TLS1_2_VERSION, End::closeNotify, asio::error::eof},
      {"FIN without close_notify", 0, End::finOnly, ssl::error::stream_truncated},
      {"FIN without close_notify, TLS 1.2", TLS1_2_VERSION, End::finOnly,
       ssl::error::stream_truncated},
      {"reset", 0, End::reset, asio::error::connection_reset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPair p = connectTls(c.maxVersion);
    std::array<char, 64> buf{};
    std::optional<error_code> readEc, shutdownEc;
    p.server.async_read_some(asio::buffer(buf), [&](error_code ec, std::size_t) {
      readEc = ec;
      // Answer the peer's close_notify with ours, as a session ending cleanly does.
      if (ec == asio::error::eof) {
        p.server.async_shutdown([&](error_code ec) {
          shutdownEc = ec;
          p.server.close();
        });
      }
    });
    std::optional<error_code> clientShutdownEc;
    switch (c.end) {
      case End::closeNotify:
        // Asio's shutdown sends close_notify, then waits for the server's.
        p.client.async_shutdown([&](error_code ec) { clientShutdownEc = ec; });
        break;
      case End::finOnly:
        p.client.lowest_layer().shutdown(tcp::socket::shutdown_send);
        break;
      case End::reset:
        p.client.lowest_layer().set_option(asio::socket_base::linger(true, 0));
        p.client.lowest_layer().close();
        break;
    }
    run();
    EXPECT_EQ(readEc, c.want) << (readEc ? readEc->message() : "no completion");
    if (c.end == End::closeNotify) {
      EXPECT_EQ(shutdownEc, error_code());
      EXPECT_EQ(clientShutdownEc, error_code()) << describe(clientShutdownEc);
    }
  }
}

// A client that is not speaking TLS, or stops in the middle of its hello, must end the
// handshake with an error at once: nothing more is coming.
TEST_F(TlsServerStreamTest, HandshakeFailsAgainstClientsThatDoNotSpeakTls) {
  struct Case {
    const char* name;
    std::string bytes;
    bool thenFin;
    bool wantSslError;  // else stream_truncated
  };
  const Case cases[] = {
      {"plain HTTP request", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", false, true},
      {"zero bytes", std::string(8, '\0'), false, true},
      {"closes before saying anything", "", true, false},
      {"closes inside the first record", std::string("\x16\x03\x01\x02\x00\x01\x00", 7), true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair t = connectTcp();
    TlsServerStream server(std::move(t.server), serverTls.native_handle());
    if (!c.bytes.empty()) asio::write(t.client, asio::buffer(c.bytes));
    if (c.thenFin) t.client.shutdown(tcp::socket::shutdown_send);
    std::optional<error_code> got;
    server.async_handshake([&](error_code ec) { got = ec; });
    run();
    ASSERT_TRUE(got);
    if (c.wantSslError) {
      EXPECT_EQ(got->category(), asio::error::get_ssl_category()) << describe(got);
      EXPECT_FALSE(got->message().empty());
    } else {
      EXPECT_EQ(*got, ssl::error::stream_truncated) << describe(got);
    }
  }
}

// The listener reads the first bytes itself to tell TLS from plain HTTP, and hands them over.
TEST_F(TlsServerStreamTest, HandshakesWithBytesAlreadyReadOffTheSocket) {
  struct Case {
    const char* name;
    std::size_t exactly;  // 0: whatever the first read brings
  };
  const Case cases[] = {
      {"one byte", 1},
      {"the record header", 5},
      {"everything the first read brings", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair t = connectTcp();
    ClientStream client(std::move(t.client), clientTls);
    std::optional<TlsServerStream> server;
    std::array<char, 4096> head{};
    std::size_t headLen = 0, used = 0;
    std::optional<error_code> serverEc, clientEc;
    auto onHead = [&](error_code ec, std::size_t n) {
      ASSERT_FALSE(ec) << ec.message();
      headLen = n;
      server.emplace(std::move(t.server), serverTls.native_handle());
      server->async_handshake(asio::buffer(head.data(), n), [&](error_code ec, std::size_t n) {
        serverEc = ec;
        used = n;
      });
    };
    if (c.exactly) {
      asio::async_read(t.server, asio::buffer(head.data(), c.exactly), onHead);
    } else {
      t.server.async_read_some(asio::buffer(head), onHead);
    }
    client.async_handshake(ssl::stream_base::client, [&](error_code ec) { clientEc = ec; });
    run();
    ASSERT_TRUE(server);
    EXPECT_EQ(serverEc, error_code()) << describe(serverEc);
    EXPECT_EQ(clientEc, error_code()) << describe(clientEc);
    EXPECT_EQ(used, headLen);
    if (c.exactly) {
      EXPECT_EQ(headLen, c.exactly);
    }
    expectCarries(*server, client, "after a handshake that began elsewhere");
  }
}

// Ending a connection: close_notify goes out and the operation completes without waiting for
// the peer's, which a client that has gone quiet never sends.
TEST_F(TlsServerStreamTest, ShutdownSendsCloseNotifyWithoutWaitingForThePeers) {
  TlsPair p = connectTls();
  std::optional<error_code> shutdownEc, clientReadEc;
  p.server.async_shutdown([&](error_code ec) { shutdownEc = ec; });
  run();
  EXPECT_EQ(shutdownEc, error_code()) << describe(shutdownEc);
  std::array<char, 8> buf{};
  p.client.async_read_some(asio::buffer(buf),
                           [&](error_code ec, std::size_t) { clientReadEc = ec; });
  run();
  EXPECT_EQ(clientReadEc, error_code(asio::error::eof)) << describe(clientReadEc);
}

// The fault: OpenSSL's socket BIO writes with write(), and a write to a socket that can no
// longer send raises SIGPIPE, which ends the process (the server does not ignore it).
TEST_F(TlsServerStreamTest, WriteToASocketThatCannotSendFailsWithoutSignal) {
  struct Case {
    const char* name;
    bool ownSideShut;  // else the peer reset the connection
    std::vector<error_code> acceptable;
  };
  const Case cases[] = {
      {"own side shut for sending", true, {asio::error::broken_pipe}},
      {"peer reset", false, {asio::error::connection_reset, asio::error::broken_pipe}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPair p = connectTls();
    if (c.ownSideShut) {
      p.server.socket().shutdown(tcp::socket::shutdown_send);
    } else {
      p.client.lowest_layer().set_option(asio::socket_base::linger(true, 0));
      p.client.lowest_layer().close();
    }
    const std::string chunk = pattern(64 << 10, 10);
    std::optional<error_code> writeEc;
    // Writes until one fails: after a reset the first may still be queued locally.
    std::function<void()> writeMore = [&] {
      p.server.async_write_some(asio::buffer(chunk), [&](error_code ec, std::size_t) {
        if (ec) {
          writeEc = ec;
          return;
        }
        writeMore();
      });
    };
    writeMore();
    run();
    ASSERT_TRUE(writeEc);
    EXPECT_NE(std::find(c.acceptable.begin(), c.acceptable.end(), *writeEc), c.acceptable.end())
        << writeEc->message();
  }
}

// Pool threads serve every connection, and OpenSSL reads its per-thread error queue to
// classify a failed call. A stale entry left by other work on this thread must not turn a
// plain "no data yet" into a failure of this connection.
TEST_F(TlsServerStreamTest, IgnoresErrorsOthersLeftInTheThreadsQueue) {
  TlsPair p = connectTls();
  std::array<char, 16> buf{};
  std::optional<error_code> readEc;
  std::size_t got = 0;
  asio::dispatch(p.server.get_executor(), [&] {
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    // The first attempt runs now, on this thread, and finds nothing to read.
    p.server.async_read_some(asio::buffer(buf), [&](error_code ec, std::size_t n) {
      readEc = ec;
      got = n;
    });
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    asio::post(p.client.get_executor(), [&] {
      asio::async_write(p.client, asio::buffer(std::string_view("late")),
                        [](error_code, std::size_t) {});
    });
  });
  run();
  EXPECT_EQ(readEc, error_code()) << describe(readEc);
  EXPECT_EQ(std::string_view(buf.data(), got), "late");
}

TEST_F(TlsServerStreamTest, CloseEndsAPendingReadWithOperationAborted) {
  TlsPair p = connectTls();
  std::array<char, 64> buf{};
  std::optional<error_code> readEc;
  asio::dispatch(p.server.get_executor(), [&] {
    p.server.async_read_some(asio::buffer(buf), [&](error_code ec, std::size_t) { readEc = ec; });
    p.server.close();
  });
  run();
  EXPECT_EQ(readEc, error_code(asio::error::operation_aborted));
}

// A write blocked on a full socket, with a read pending beside it: close() must end both,
// not leave the write retrying.
TEST_F(TlsServerStreamTest, CloseEndsABlockedWriteAndAPendingRead) {
  TlsPair p = connectTls();
  const std::string chunk = pattern(1 << 20, 6);
  std::array<char, 64> buf{};
  std::optional<error_code> readEc, writeEc;
  int started = 0, finished = 0;
  std::size_t written = 0;
  // The client never reads, so some write finally stalls. Each check runs on the server's
  // strand after the write it follows has made its first attempt: a write that went through
  // has its completion queued ahead of the check, so one not yet completed is waiting.
  std::function<void()> writeMore = [&] {
    int mine = ++started;
    // After a partial write the next one goes on from where it stopped, as any writer must.
    p.server.async_write_some(asio::buffer(chunk) + written % chunk.size(),
                              [&](error_code ec, std::size_t n) {
                                ++finished;
                                written += n;
                                if (ec) {
                                  writeEc = ec;
                                  return;
                                }
                                if (!writeEc) writeMore();
                              });
    asio::post(p.server.get_executor(), [&, mine] {
      if (finished < mine && started == mine) p.server.close();
    });
  };
  asio::dispatch(p.server.get_executor(), [&] {
    p.server.async_read_some(asio::buffer(buf), [&](error_code ec, std::size_t) { readEc = ec; });
    writeMore();
  });
  run();
  EXPECT_EQ(readEc, error_code(asio::error::operation_aborted));
  EXPECT_EQ(writeEc, error_code(asio::error::operation_aborted));
  EXPECT_GT(started, 1);
}

// The narrow case: the socket became readable and the retry is on its way, but close() runs
// first. The read was still pending when close() came, so it too must end with
// operation_aborted, not go on to a closed descriptor. The server's strand is held while a
// second wait on the same socket shows that the reactor has finished the read's wait: the
// reactor ends all waits for one readiness event together.
TEST_F(TlsServerStreamTest, CloseBetweenWakeUpAndRetryStillAborts) {
  TlsPair p = connectTls();
  std::array<char, 16> buf{};
  std::optional<error_code> readEc;
  std::atomic<bool> probed{false};
  asio::dispatch(p.server.get_executor(), [&] {
    p.server.async_read_some(asio::buffer(buf), [&](error_code ec, std::size_t) { readEc = ec; });
    p.server.socket().async_wait(
        tcp::socket::wait_read,
        asio::bind_executor(asio::make_strand(ioc), [&](error_code) { probed = true; }));
    asio::write(p.client, asio::buffer(std::string_view("wake")));
    while (!probed) std::this_thread::yield();
    p.server.close();
  });
  run();
  EXPECT_EQ(readEc, error_code(asio::error::operation_aborted)) << describe(readEc);
}

// Descriptor numbers are reused at once. A stream that kept the number it was given would,
// after close(), read and write whatever connection got that number next.
TEST_F(TlsServerStreamTest, OperationsAfterCloseNeverReachAReusedDescriptor) {
  TlsPair p = connectTls();
  int oldFd = p.server.socket().native_handle();
  p.server.close();
  TcpPair other = connectTcp();
  bool reused = other.server.native_handle() == oldFd || other.client.native_handle() == oldFd;
  RecordProperty("descriptorReused", reused ? "yes" : "no");
  const std::string toServer = "for the other server", toClient = "for the other client";
  asio::write(other.client, asio::buffer(toServer));
  asio::write(other.server, asio::buffer(toClient));

  std::array<char, 64> buf{};
  std::optional<error_code> readEc, writeEc;
  p.server.async_read_some(asio::buffer(buf), [&](error_code ec, std::size_t) { readEc = ec; });
  p.server.async_write_some(asio::buffer(std::string_view("stray")),
                            [&](error_code ec, std::size_t) { writeEc = ec; });
  run();
  EXPECT_EQ(readEc, error_code(asio::error::bad_descriptor));
  EXPECT_EQ(writeEc, error_code(asio::error::bad_descriptor));
  EXPECT_EQ(other.server.available(), toServer.size());
  EXPECT_EQ(other.client.available(), toClient.size());
}

TEST_F(TlsServerStreamTest, KeepsWorkingAfterBeingMovedOnceTheHandshakeIsDone) {
  TlsPair p = connectTls(0, "\x02h2");
  SSL* ssl = p.server.ssl();
  TlsServerStream moved(std::move(p.server));
  EXPECT_EQ(moved.ssl(), ssl);
  expectCarries(moved, p.client, "after a move");

  // Assigning over a live stream ends that one's connection and carries on with this one.
  TlsPair q = connectTls();
  q.server = std::move(moved);
  EXPECT_EQ(q.server.ssl(), ssl);
  expectCarries(q.server, p.client, "after a move assignment");
  std::array<char, 8> buf{};
  std::optional<error_code> oldClientEc;
  q.client.async_read_some(asio::buffer(buf),
                           [&](error_code ec, std::size_t) { oldClientEc = ec; });
  run();
  EXPECT_EQ(oldClientEc, error_code(ssl::error::stream_truncated));
}

// Asio's rule: a completion handler never runs inside the call that started its operation,
// even when the result is known at once (an empty buffer, plain text already decrypted).
TEST_F(TlsServerStreamTest, NeverCompletesInsideTheInitiatingCall) {
  TlsPair p = connectTls();
  const std::string sent = pattern(100, 7);
  asio::write(p.client, asio::buffer(sent));

  std::array<char, 100> buf{};
  struct Result {
    const char* name = "";
    bool ranInside = true;
    std::optional<error_code> ec;
    std::size_t n = 99;
  };
  std::vector<Result> results;
  results.reserve(4);
  auto track = [&](const char* name) -> Result& {
    Result& r = results.emplace_back();
    r.name = name;
    return r;
  };
  std::optional<error_code> firstEc;
  bool inside = false;  // outlives the handler below: the handlers it starts read it later
  p.server.async_read_some(asio::buffer(buf.data(), 10), [&](error_code ec, std::size_t) {
    firstEc = ec;
    // The record's other 90 bytes are decrypted and waiting inside OpenSSL now.
    inside = true;
    Result& decrypted = track("bytes already decrypted");
    p.server.async_read_some(asio::buffer(buf.data() + 10, 90), [&](error_code ec, std::size_t n) {
      decrypted.ranInside = inside;
      decrypted.ec = ec;
      decrypted.n = n;
    });
    Result& emptyRead = track("empty read");
    p.server.async_read_some(asio::mutable_buffer(), [&](error_code ec, std::size_t n) {
      emptyRead.ranInside = inside;
      emptyRead.ec = ec;
      emptyRead.n = n;
    });
    Result& emptyWrite = track("empty write");
    p.server.async_write_some(asio::const_buffer(), [&](error_code ec, std::size_t n) {
      emptyWrite.ranInside = inside;
      emptyWrite.ec = ec;
      emptyWrite.n = n;
    });
    inside = false;
  });
  run();
  ASSERT_EQ(firstEc, error_code());
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(r.ranInside);
    EXPECT_EQ(r.ec, error_code());
  }
  EXPECT_EQ(results[0].n, 90u);
  EXPECT_EQ(std::string(buf.data(), buf.size()), sent);
  EXPECT_EQ(results[1].n, 0u);
  EXPECT_EQ(results[2].n, 0u);
}

// A handler bound to another executor runs there; the stream's own steps stay on the socket's.
TEST_F(TlsServerStreamTest, CompletesOnTheHandlersOwnExecutor) {
  TlsPair p = connectTls();
  Strand other = asio::make_strand(ioc);
  std::array<char, 16> buf{};
  bool onOther = false, onSocketStrand = true;
  p.server.async_read_some(asio::buffer(buf),
                           asio::bind_executor(other, [&](error_code ec, std::size_t) {
                             onOther = other.running_in_this_thread();
                             onSocketStrand = onStrandOf(p.server);
                           }));
  asio::async_write(p.client, asio::buffer(std::string_view("hello")),
                    [](error_code, std::size_t) {});
  run();
  EXPECT_TRUE(onOther);
  EXPECT_FALSE(onSocketStrand);
}

int bytesWaiting(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// The TLS 1.3 session ticket, which the server writes as its handshake ends, waits for what
// the connection sends next and goes out in the same send: a new connection then costs one
// send (and one wake-up of the peer) less. It never waits on the peer: when the server reads
// and must wait, the ticket goes out first. (Over TLS 1.2 the peer needs the server's last
// flight before it can go on, so that goes out at once: every TLS 1.2 test shows it.)
TEST_F(TlsServerStreamTest, SessionTicketGoesOutWithTheFirstWriteOrBeforeAReadWaits) {
  using namespace std::chrono_literals;
  for (bool writeFirst : {true, false}) {
    SCOPED_TRACE(writeFirst ? "server writes first" : "server reads first");
    TlsPair p = connectTls();
    ASSERT_EQ(SSL_version(p.server.ssl()), TLS1_3_VERSION);
    const int fd = p.client.next_layer().native_handle();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(bytesWaiting(fd), 0) << "the ticket went out on its own";
    error_code ec;
    if (writeFirst) {
      asio::async_write(p.server, asio::buffer(std::string_view("reply")),
                        [&](error_code e, std::size_t) { ec = e; });
      run();
      EXPECT_FALSE(ec) << ec.message();
      std::string got(5, '\0');
      asio::read(p.client, asio::buffer(got), ec);
      EXPECT_EQ(got, "reply") << ec.message();
    } else {
      std::array<char, 8> buf{};
      std::size_t n = 0;
      p.server.async_read_some(asio::buffer(buf), [&](error_code e, std::size_t got) {
        ec = e;
        n = got;
      });
      ioc.restart();
      ioc.run_for(50ms);
      EXPECT_GT(bytesWaiting(fd), 0) << "the ticket stayed back while the server waits";
      asio::write(p.client, asio::buffer(std::string_view("ask")), ec);
      run();
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(std::string_view(buf.data(), n), "ask");
    }
    // The client took the ticket: a session it can resume.
    std::array<char, 1> none{};
    p.client.next_layer().non_blocking(true);
    p.client.read_some(asio::buffer(none), ec);
    SSL_SESSION* session = SSL_get1_session(p.client.native_handle());
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(SSL_SESSION_has_ticket(session), 1);
    SSL_SESSION_free(session);
  }
}

// A connection's last reply, when it fits in a record, waits for the close_notify and goes
// out with it; a larger one goes out as it is written. Either way the peer reads all of it,
// then the close_notify.
TEST_F(TlsServerStreamTest, ALastWriteGoesOutWithTheCloseNotify) {
  struct Case {
    int version;
    std::size_t size;
    bool held;
  };
  for (const Case& c : {Case{TLS1_3_VERSION, 300, true}, Case{TLS1_2_VERSION, 300, true},
                        Case{TLS1_3_VERSION, tls_detail::kRecordPayload, true},
                        Case{TLS1_3_VERSION, 40000, false}}) {
    SCOPED_TRACE("TLS " + std::string(c.version == TLS1_3_VERSION ? "1.3" : "1.2") + ", " +
                 std::to_string(c.size) + " bytes");
    TlsPair p = connectTls(c.version);
    const int fd = p.client.next_layer().native_handle();
    const std::string last = pattern(c.size, 11);
    p.server.holdLastWrite();
    error_code writeEc, shutdownEc, readEc;
    std::size_t written = 0;
    p.server.async_write_some(asio::buffer(last), [&](error_code ec, std::size_t n) {
      writeEc = ec;
      written = n;
    });
    run();
    EXPECT_FALSE(writeEc) << writeEc.message();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(bytesWaiting(fd) == 0, c.held);
    if (written < last.size()) {
      asio::async_write(p.server, asio::buffer(last.data() + written, last.size() - written),
                        [&](error_code ec, std::size_t) { writeEc = ec; });
    }
    p.server.async_shutdown([&](error_code ec) { shutdownEc = ec; });
    std::string got(last.size(), '\0');
    std::array<char, 1> more{};
    asio::async_read(p.client, asio::buffer(got), [&](error_code ec, std::size_t) {
      readEc = ec;
      if (!ec) {
        p.client.async_read_some(asio::buffer(more),
                                 [&](error_code ec2, std::size_t) { readEc = ec2; });
      }
    });
    run();
    EXPECT_FALSE(writeEc) << writeEc.message();
    EXPECT_FALSE(shutdownEc) << shutdownEc.message();
    EXPECT_TRUE(got == last);
    EXPECT_EQ(readEc, asio::error::eof) << readEc.message();
  }
}

TEST_F(TlsServerStreamTest, JoinsSmallLeadingBuffersIntoOneRecord) {
  TlsPair p = connectTls();
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n", blank = "\r\n";
  const std::string body = pattern(40000, 8);
  const std::array<asio::const_buffer, 3> gathered{asio::buffer(head), asio::buffer(blank),
                                                   asio::buffer(body)};
  std::size_t written = 0;
  std::string got(tls_detail::kRecordPayload, '\0');
  error_code writeEc, readEc;
  p.server.async_write_some(gathered, [&](error_code ec, std::size_t n) {
    writeEc = ec;
    written = n;
  });
  asio::async_read(p.client, asio::buffer(got), [&](error_code ec, std::size_t) { readEc = ec; });
  run();
  EXPECT_FALSE(writeEc) << writeEc.message();
  EXPECT_FALSE(readEc) << readEc.message();
  EXPECT_EQ(written, tls_detail::kRecordPayload);
  EXPECT_TRUE(got == (head + blank + body).substr(0, tls_detail::kRecordPayload));

  // One long buffer goes out record after record, as far as the socket takes it.
  const std::string big = pattern(1 << 20, 9);
  std::string bigGot;
  std::size_t bigWritten = 0;
  p.server.async_write_some(asio::buffer(big), [&](error_code ec, std::size_t n) {
    writeEc = ec;
    bigWritten = n;
    asio::post(p.client.get_executor(), [&, n] {
      bigGot.resize(n);
      asio::async_read(p.client, asio::buffer(bigGot),
                       [&](error_code ec, std::size_t) { readEc = ec; });
    });
  });
  run();
  EXPECT_FALSE(writeEc) << writeEc.message();
  EXPECT_FALSE(readEc) << readEc.message();
  EXPECT_GT(bigWritten, 0u);
  EXPECT_LE(bigWritten, tls_detail::kWriteBurst);
  EXPECT_TRUE(bigGot == big.substr(0, bigWritten));
}

}  // namespace
}  // namespace tarnwick::http
