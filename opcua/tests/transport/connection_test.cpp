#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "../timed_read.h"
#include "transport/chunking.h"
#include "transport/connection.h"

namespace opcua::tcp {
namespace {

struct RecordingSink : ChunkSink {
  std::atomic<int> chunks{0};
  std::atomic<bool> closed{false};
  std::uint32_t answer = 0;
  bool keep = false;              // keeps a copy of every chunk in `seen`
  bool close = false;             // closes the connection on a chunk (as a CLO does)
  std::shared_future<void> hold;  // when set, waited for on every chunk
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> seen;
  std::uint32_t on_chunk(Connection& connection, const Header&,
                         std::span<std::uint8_t> chunk) override {
    ++chunks;
    if (hold.valid()) hold.wait();
    if (close) connection.close();
    if (keep) {
      std::lock_guard lock(mutex);
      seen.emplace_back(chunk.begin(), chunk.end());
    }
    return answer;
  }
  void on_closed() override { closed = true; }
};

// A server on 127.0.0.1 with port 0, serving each accepted connection with
// one sink, and a blocking raw client.
class ConnectionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      auto c = std::make_shared<Connection>(std::move(socket), settings_);
      c->start(sink_);
    });
    thread_ = std::thread([this] { io_.run(); });
    client_.connect({asio::ip::make_address("127.0.0.1"), acceptor_.local_endpoint().port()});
  }
  void TearDown() override {
    std::error_code ignored;
    client_.close(ignored);
    work_.reset();
    asio::post(io_, [this] { acceptor_.close(); });
    io_.stop();
    thread_.join();
  }

  void write(const std::vector<std::uint8_t>& bytes) { asio::write(client_, asio::buffer(bytes)); }

  // Reads one whole message; returns its type letters and body.
  std::pair<std::string, std::vector<std::uint8_t>> read_message() {
    std::uint8_t head[8];
    testing::read_within_or_throw(client_io_, client_, asio::buffer(head));
    std::vector<std::uint8_t> body(get_u32(head + 4) - 8);
    testing::read_within_or_throw(client_io_, client_, asio::buffer(body));
    return {std::string(reinterpret_cast<char*>(head), 3), body};
  }

  void expect_closed() {
    std::uint8_t byte;
    const auto ec = testing::read_within(client_io_, client_, asio::buffer(&byte, 1));
    EXPECT_EQ(ec, asio::error::eof);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::ip::tcp::acceptor acceptor_{io_};
  ConnectionSettings settings_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::thread thread_;
  // The client's own, run only while it reads.
  asio::io_context client_io_;
  asio::ip::tcp::socket client_{client_io_};
};

std::vector<std::uint8_t> hello() {
  return encode_hello({0, 65536, 65536, 0, 0, "opc.tcp://127.0.0.1/"});
}

std::vector<std::uint8_t> msg_chunk(std::uint32_t size) {
  std::vector<std::uint8_t> chunk(size);
  write_header(chunk.data(), MessageType::Message, 'F', size);
  return chunk;
}

std::vector<std::uint8_t> header_of(std::uint32_t size, MessageType type = MessageType::Message) {
  std::vector<std::uint8_t> header(8);
  write_header(header.data(), type, 'F', size);
  return header;
}

TEST_F(ConnectionFixture, AcknowledgesHelloAndPassesChunksOn) {
  write(hello());
  auto [type, body] = read_message();
  ASSERT_EQ(type, "ACK");
  EXPECT_EQ(get_u32(body.data() + 8),
            65535u);  // our send buffer, within the client's receive buffer
  write(msg_chunk(40));
  write(msg_chunk(60));
  client_.shutdown(asio::ip::tcp::socket::shutdown_send);
  expect_closed();
  EXPECT_EQ(sink_->chunks.load(), 2);
}

// Chunks of the given sizes, each filled with its own pattern, and all of
// them back to back.
struct ChunkStream {
  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<std::uint8_t> bytes;
};
ChunkStream chunk_stream(std::initializer_list<std::uint32_t> sizes) {
  ChunkStream out;
  std::uint8_t fill = 1;
  for (const std::uint32_t size : sizes) {
    auto chunk = msg_chunk(size);
    for (std::size_t i = 8; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(fill + i);
    ++fill;
    out.bytes.insert(out.bytes.end(), chunk.begin(), chunk.end());
    out.sent.push_back(std::move(chunk));
  }
  return out;
}

// The receive buffer starts small, grows for a large chunk and shrinks
// again: chunks of every size, arriving cut at any point, reach the sink
// whole and unchanged, also when part of the next chunk came with one.
TEST_F(ConnectionFixture, ChunksOfAnySizeArriveWholeHoweverTheyAreCut) {
  sink_->keep = true;
  write(hello());
  ASSERT_EQ(read_message().first, "ACK");
  const auto stream = chunk_stream({40u, 5000u, 65000u, 30u, 4096u, 4097u, 60000u, 12u, 9000u});
  // Slices of odd sizes, with pauses so that the server reads them apart.
  std::size_t at = 0;
  for (std::size_t k = 0; at < stream.bytes.size(); ++k) {
    const std::size_t slice =
        std::min<std::size_t>(stream.bytes.size() - at, (k % 4 == 0) ? 3 : 7001 * k);
    asio::write(client_, asio::buffer(stream.bytes.data() + at, slice));
    at += slice;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  client_.shutdown(asio::ip::tcp::socket::shutdown_send);
  expect_closed();
  std::lock_guard lock(sink_->mutex);
  ASSERT_EQ(sink_->seen.size(), stream.sent.size());
  for (std::size_t i = 0; i < stream.sent.size(); ++i) {
    EXPECT_TRUE(sink_->seen[i] == stream.sent[i]) << i;
  }
}

// Large chunks sent at once, with the end right behind them, are waiting
// together when the server reads: the buffer grows for more than one of
// them (up to a limit that this stream exceeds), and they, the small ones
// between and the end all come through.
TEST_F(ConnectionFixture, LargeChunksWaitingTogetherArriveWhole) {
  sink_->keep = true;
  write(hello());
  ASSERT_EQ(read_message().first, "ACK");
  const auto stream = chunk_stream({40u, 65000u, 65000u, 20u, 65000u, 65000u, 60000u, 12u});
  std::promise<void> go;
  sink_->hold = go.get_future().share();
  // The first chunk holds the loop while the rest comes.
  asio::write(client_, asio::buffer(stream.bytes.data(), 40));
  for (int i = 0; i < 2000 && sink_->chunks < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(sink_->chunks.load(), 1);
  std::thread rest([&] {
    asio::write(client_, asio::buffer(stream.bytes.data() + 40, stream.bytes.size() - 40));
    client_.shutdown(asio::ip::tcp::socket::shutdown_send);
  });
  // As much as the socket takes is waiting when the loop goes on.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  go.set_value();
  rest.join();
  expect_closed();
  std::lock_guard lock(sink_->mutex);
  ASSERT_EQ(sink_->seen.size(), stream.sent.size());
  for (std::size_t i = 0; i < stream.sent.size(); ++i) {
    EXPECT_TRUE(sink_->seen[i] == stream.sent[i]) << i;
  }
}

// Reads that each find a little: a chunk that trickles in a byte at a time,
// and the chunk after it, both come through whole.
TEST_F(ConnectionFixture, AChunkThatTricklesInByteByByteArrivesWhole) {
  sink_->keep = true;
  client_.set_option(asio::ip::tcp::no_delay(true));
  write(hello());
  ASSERT_EQ(read_message().first, "ACK");
  auto chunk = msg_chunk(300);
  for (std::size_t i = 8; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i);
  for (const auto byte : chunk) {
    asio::write(client_, asio::buffer(&byte, 1));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  write(msg_chunk(40));
  for (int i = 0; i < 2000 && sink_->chunks < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(sink_->chunks.load(), 2);
  std::lock_guard lock(sink_->mutex);
  EXPECT_TRUE(sink_->seen[0] == chunk);
}

// A peer that never stops sending must not starve another connection of
// the same loop: the reads of one turn are few, then the loop is handed
// back.
TEST_F(ConnectionFixture, AFloodingPeerDoesNotStarveAnotherConnectionOfItsLoop) {
  write(hello());
  ASSERT_EQ(read_message().first, "ACK");
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < 200; ++i) {
    const auto c = msg_chunk(40);
    burst.insert(burst.end(), c.begin(), c.end());
  }
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::error_code ec;
    while (!stop && !ec) asio::write(client_, asio::buffer(burst), ec);
  });
  // Sent while the flood goes on.
  for (int i = 0; i < 2000 && sink_->chunks < 1000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto other = std::make_shared<RecordingSink>();
  asio::post(io_, [this, other] {
    acceptor_.async_accept([this, other](std::error_code ec, asio::ip::tcp::socket socket) {
      if (!ec) std::make_shared<Connection>(std::move(socket), settings_)->start(other);
    });
  });
  asio::io_context other_io;
  asio::ip::tcp::socket second(other_io);
  second.connect(acceptor_.local_endpoint());
  asio::write(second, asio::buffer(hello()));
  std::uint8_t head[8];
  testing::read_within_or_throw(other_io, second, asio::buffer(head));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 3), "ACK");
  std::vector<std::uint8_t> rest(get_u32(head + 4) - 8);
  testing::read_within_or_throw(other_io, second, asio::buffer(rest));
  asio::write(second, asio::buffer(msg_chunk(40)));
  for (int i = 0; i < 5000 && other->chunks < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int flooded = sink_->chunks.load();
  stop = true;
  client_.shutdown(asio::ip::tcp::socket::shutdown_both);
  flood.join();
  EXPECT_EQ(other->chunks.load(), 1);
  EXPECT_GE(flooded, 1000);
}

TEST_F(ConnectionFixture, EndsWithTheRightErrorOnBadInput) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> after_hello;  // empty: the first message itself is sent
    std::vector<std::uint8_t> first;
    std::uint32_t status;
  };
  // Each case runs on a fresh connection.
  const Case cases[] = {
      {"message before Hello", {}, msg_chunk(40), code::BadTcpMessageTypeInvalid},
      // Only the header: the server answers before the body arrives.
      {"chunk over the receive buffer", header_of(70000), hello(), code::BadTcpMessageTooLarge},
      {"second Hello", hello(), hello(), code::BadTcpMessageTypeInvalid},
      {"garbage type", std::vector<std::uint8_t>{'X', 'Y', 'Z', 'F', 8, 0, 0, 0}, hello(),
       code::BadTcpMessageTypeInvalid},
      {"endpoint URL over 4096 bytes",
       {},
       encode_hello({0, 65536, 65536, 0, 0, "opc.tcp://" + std::string(5000, 'h')}),
       code::BadTcpEndpointUrlInvalid},
      // Only the header: its size alone is too large, whatever the URL.
      {"Hello over the receive buffer",
       {},
       header_of(0xFFFFFFF0u, MessageType::Hello),
       code::BadTcpMessageTooLarge},
      {"Hello just over the receive buffer",
       {},
       header_of(65536, MessageType::Hello),
       code::BadTcpMessageTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases[0]) {
      client_.close();
      client_ = asio::ip::tcp::socket(client_io_);
      asio::post(io_, [this] {
        acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
          if (!ec) std::make_shared<Connection>(std::move(socket), settings_)->start(sink_);
        });
      });
      client_.connect(acceptor_.local_endpoint());
    }
    write(c.first);
    if (!c.after_hello.empty()) {
      ASSERT_EQ(read_message().first, "ACK");
      write(c.after_hello);
    }
    auto [type, body] = read_message();
    ASSERT_EQ(type, "ERR");
    EXPECT_EQ(get_u32(body.data()), c.status);
    expect_closed();
  }
}

TEST_F(ConnectionFixture, SinkErrorClosesWithErr) {
  sink_->answer = code::BadSecureChannelIdInvalid;
  write(hello());
  ASSERT_EQ(read_message().first, "ACK");
  write(msg_chunk(40));
  auto [type, body] = read_message();
  ASSERT_EQ(type, "ERR");
  EXPECT_EQ(get_u32(body.data()), code::BadSecureChannelIdInvalid);
  expect_closed();
  // The sink hears of the end once the read loop is over.
  for (int i = 0; i < 1000 && !sink_->closed; ++i) std::this_thread::yield();
}

// However the server ends a connection, the peer reads everything sent to
// it and then the end of the stream, not a reset: also when the peer sent
// more than the server read (a close then resets, after the FIN).
class OneConnection : public ConnectionFixture {
 public:
  void TestBody() override {}
  using ConnectionFixture::expect_closed;
  using ConnectionFixture::read_message;
  using ConnectionFixture::SetUp;
  using ConnectionFixture::sink_;
  using ConnectionFixture::TearDown;
  using ConnectionFixture::write;
};

TEST(ConnectionEnd, ThePeerReadsAnOrderlyEnd) {
  struct Case {
    const char* name;
    bool close;               // the sink closes; else it fails the chunk (ERR)
    bool more_with_chunk;     // more bytes come in the same write as the chunk
    bool more_while_handled;  // more bytes come while the sink handles the chunk
  };
  const Case cases[] = {
      {"closed after a chunk that came alone", true, false, false},
      {"closed after a chunk that came with more", true, true, false},
      {"failed after a chunk that came alone", false, false, false},
      {"failed while more came", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneConnection f;
    f.SetUp();
    std::promise<void> release;
    f.sink_->close = c.close;
    f.sink_->answer = c.close ? 0 : code::BadSecureChannelIdInvalid;
    if (c.more_while_handled) f.sink_->hold = release.get_future().share();
    f.write(hello());
    ASSERT_EQ(f.read_message().first, "ACK");
    auto bytes = msg_chunk(40);
    if (c.more_with_chunk) {
      const auto more = msg_chunk(60);
      bytes.insert(bytes.end(), more.begin(), more.end());
    }
    f.write(bytes);
    if (c.more_while_handled) {
      for (int i = 0; i < 2000 && f.sink_->chunks == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      f.write(msg_chunk(60));  // into the server's socket, unread
      release.set_value();
    }
    if (!c.close) {
      const auto [type, body] = f.read_message();
      EXPECT_EQ(type, "ERR");
    }
    f.expect_closed();
    f.TearDown();
  }
}

class SilentPeer : public ConnectionFixture {
  void SetUp() override {
    settings_.hello_timeout = std::chrono::milliseconds(20);
    ConnectionFixture::SetUp();
  }
};

TEST_F(SilentPeer, IsDroppedWhenNoHelloComes) {
  auto [type, body] = read_message();
  ASSERT_EQ(type, "ERR");
  EXPECT_EQ(get_u32(body.data()), code::BadTimeout);
  expect_closed();
}

// A connection whose first bytes came before it was started, as a listener
// that waits for them hands it over: whatever of the Hello and the chunks
// after it was there is served, once, in order, and a refused start still
// ends the connection and tells the sink. The same when the socket was
// accepted on another loop, which never runs again: the connection must
// have moved it to its own loop, or nothing after the start is served.
TEST(ConnectionStart, BytesThatCameBeforeTheStartAreServed) {
  const auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const auto h = hello();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> before;
    std::vector<std::uint8_t> after;
    const char* answer;
    int chunks;
  };
  const Case cases[] = {
      {"Hello", h, join({msg_chunk(40), msg_chunk(60)}), "ACK", 2},
      {"Hello and two chunks", join({h, msg_chunk(40), msg_chunk(60)}), {}, "ACK", 2},
      {"Hello and half a chunk", join({h, header_of(40)}), std::vector<std::uint8_t>(32), "ACK", 1},
      {"half a Hello", std::vector(h.begin(), h.begin() + 10),
       join({std::vector(h.begin() + 10, h.end()), msg_chunk(40)}), "ACK", 1},
      {"no Hello", msg_chunk(40), {}, "ERR", 0},
  };
  // The connection's loop, on a thread of its own as the server's are.
  struct Loop {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~Loop() {
      work.reset();
      io.stop();
      thread.join();
    }
  };
  std::vector<std::pair<const Case*, bool>> runs;  // a case, and whether the socket moves
  for (const bool moved : {false, true})
    for (const auto& c : cases) runs.emplace_back(&c, moved);
  for (const auto& [run, moved] : runs) {
    const auto& c = *run;
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(moved ? "accepted on another loop" : "accepted on its loop");
    Loop loop;
    auto& io = loop.io;
    asio::io_context accepting;
    asio::ip::tcp::acceptor acceptor(moved ? accepting : io,
                                     {asio::ip::make_address("127.0.0.1"), 0});
    asio::io_context client_io;
    asio::ip::tcp::socket client(client_io);
    client.connect(acceptor.local_endpoint());
    asio::write(client, asio::buffer(c.before));
    asio::ip::tcp::socket socket(moved ? accepting : io);
    acceptor.accept(socket);
    for (int i = 0; i < 2000 && socket.available() < c.before.size(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto sink = std::make_shared<RecordingSink>();
    const auto connection =
        moved ? std::make_shared<Connection>(std::move(socket), ConnectionSettings{},
                                             io.get_executor(), asio::ip::tcp::v4())
              : std::make_shared<Connection>(std::move(socket), ConnectionSettings{});
    connection->start(sink);
    asio::write(client, asio::buffer(c.after));
    std::uint8_t head[8];
    testing::read_within_or_throw(client_io, client, asio::buffer(head));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 3), c.answer);
    std::vector<std::uint8_t> body(get_u32(head + 4) - 8);
    testing::read_within_or_throw(client_io, client, asio::buffer(body));
    // Served while the client waits, not only once it leaves.
    for (int i = 0; i < 2000 && sink->chunks < c.chunks; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(sink->chunks.load(), c.chunks);
    client.shutdown(asio::ip::tcp::socket::shutdown_send);
    std::uint8_t byte;
    EXPECT_EQ(testing::read_within(client_io, client, asio::buffer(&byte, 1)), asio::error::eof);
    for (int i = 0; i < 2000 && !sink->closed; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(sink->closed);
    EXPECT_EQ(sink->chunks.load(), c.chunks);
  }
}

// A loop on a thread of its own, as each of the server's.
struct LoopThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  std::thread::id id() const { return thread.get_id(); }
  ~LoopThread() {
    work.reset();
    io.stop();
    thread.join();
  }
};

// The channel side of a handshake: an OPN opens the channel (or is
// refused), is answered and sets the channel's deadline; every chunk is
// recorded with the thread it was handled on.
struct ChannelSink : ChunkSink {
  bool refuse_open = false;
  std::chrono::milliseconds channel_deadline{1000};
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::thread::id>> seen;  // chunk size, thread
  std::atomic<bool> closed{false};
  std::uint32_t on_chunk(Connection& c, const Header& h, std::span<std::uint8_t> chunk) override {
    {
      std::lock_guard lock(mutex);
      seen.emplace_back(static_cast<std::uint32_t>(chunk.size()), std::this_thread::get_id());
    }
    if (h.type != MessageType::Open) return 0;
    if (refuse_open) return code::BadSecurityChecksFailed;
    c.set_channel_id(1);
    std::vector<std::uint8_t> answer(16);
    write_header(answer.data(), MessageType::Open, 'F', 16);
    c.send_here(answer);
    c.set_deadline(channel_deadline, "token expired");
    return 0;
  }
  void on_closed() override { closed = true; }
  std::vector<std::pair<std::uint32_t, std::thread::id>> chunks() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

std::vector<std::uint8_t> opn_chunk(std::uint32_t size) {
  std::vector<std::uint8_t> chunk(size);
  write_header(chunk.data(), MessageType::Open, 'F', size);
  return chunk;
}

template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 5000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// A server's accepting loop and a connection's own loop, with handshake
// slots shared as the server shares them; a client connects and says Hello.
struct HandshakeRig {
  LoopThread accepting;
  LoopThread home;
  std::shared_ptr<ByteBudget> slots = std::make_shared<ByteBudget>(1);
  asio::ip::tcp::acceptor acceptor{accepting.io, {asio::ip::make_address("127.0.0.1"), 0}};
  asio::io_context client_io;
  asio::ip::tcp::socket client{client_io};
  std::shared_ptr<ChannelSink> sink = std::make_shared<ChannelSink>();
  std::shared_ptr<Connection> connection;

  // The connection goes before the loops its socket and timers belong to.
  ~HandshakeRig() {
    std::error_code ignored;
    client.close(ignored);
    std::weak_ptr<Connection> gone = connection;
    connection.reset();
    eventually([&] { return gone.expired(); });
  }

  // Accepts a connection on the accepting loop, keeping it there for its
  // handshake when a slot is free, and answers its Hello, which came with
  // the connection or (not `hello_first`) after its start.
  void connect(const ConnectionSettings& settings, bool hello_first = true) {
    client.connect(acceptor.local_endpoint());
    if (hello_first) asio::write(client, asio::buffer(hello()));
    asio::ip::tcp::socket socket(accepting.io);
    acceptor.accept(socket);
    auto slot = slots->take(1) ? slots : nullptr;
    connection = std::make_shared<Connection>(std::move(socket), settings, home.io.get_executor(),
                                              asio::ip::tcp::v4(), std::move(slot));
    std::promise<void> started;
    asio::post(accepting.io, [&] {
      connection->start(sink);
      started.set_value();
    });
    started.get_future().wait();
    if (!hello_first) asio::write(client, asio::buffer(hello()));
    EXPECT_EQ(read_type(), "ACK");
  }
  // The type letters of the next message (its body skipped).
  std::string read_type() {
    std::uint8_t head[8];
    testing::read_within_or_throw(client_io, client, asio::buffer(head));
    std::vector<std::uint8_t> body(get_u32(head + 4) - 8);
    testing::read_within_or_throw(client_io, client, asio::buffer(body));
    if (std::memcmp(head, "ERR", 3) == 0) error = get_u32(body.data());
    return std::string(reinterpret_cast<char*>(head), 3);
  }
  void expect_end() {
    std::uint8_t byte;
    EXPECT_EQ(testing::read_within(client_io, client, asio::buffer(&byte, 1)), asio::error::eof);
    EXPECT_TRUE(eventually([&] { return sink->closed.load(); }));
  }
  std::uint32_t error = 0;
};

// A new connection keeps the accepting loop until its OPN is answered, and
// for as long as nothing follows it; it goes on at its own loop from the
// next chunk, with its channel's deadline, losing nothing of what came with
// the OPN or after it; its slot is free again once the OPN is answered.
// With no slot free it moves after the Acknowledge, as every connection did
// before.
TEST(ConnectionHandshake, KeepsTheAcceptingLoopUntilItsChannelIsOpen) {
  struct Case {
    bool slot_free;
    bool hello_first;
    bool opn_alone;  // the next message comes later, not with the OPN
  };
  const Case cases[] = {
      {true, true, false}, {true, false, false}, {true, true, true}, {false, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot_free ? "slot free" : "no slot free");
    SCOPED_TRACE(c.hello_first ? "Hello with the connection" : "Hello after the start");
    SCOPED_TRACE(c.opn_alone ? "message after the OPN's answer" : "message with the OPN");
    HandshakeRig rig;
    if (!c.slot_free) {
      ASSERT_TRUE(rig.slots->take(1));  // another handshake holds it
    }
    ConnectionSettings settings;
    // Passes long before the channel's deadline: pushed back by the OPN, it
    // must not close the channel.
    settings.hello_timeout = std::chrono::milliseconds(100);
    rig.connect(settings, c.hello_first);
    EXPECT_EQ(rig.slots->used(), 1u);
    auto bytes = opn_chunk(30);
    if (!c.opn_alone) {
      // The OPN and a message after it in one write: the message is read
      // while the connection moves.
      const auto m = msg_chunk(40);
      bytes.insert(bytes.end(), m.begin(), m.end());
    }
    asio::write(rig.client, asio::buffer(bytes));
    EXPECT_EQ(rig.read_type(), "OPN");
    EXPECT_TRUE(eventually([&] { return rig.slots->used() == (c.slot_free ? 0u : 1u); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (c.opn_alone) asio::write(rig.client, asio::buffer(msg_chunk(40)));
    asio::write(rig.client, asio::buffer(msg_chunk(50)));
    EXPECT_TRUE(eventually([&] { return rig.sink->chunks().size() == 3; }));
    const auto seen = rig.sink->chunks();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, 30u);
    EXPECT_EQ(seen[1].first, 40u);
    EXPECT_EQ(seen[2].first, 50u);
    EXPECT_EQ(seen[0].second, c.slot_free ? rig.accepting.id() : rig.home.id());
    EXPECT_EQ(seen[1].second, rig.home.id());
    EXPECT_EQ(seen[2].second, rig.home.id());
    // The channel's deadline came along.
    EXPECT_EQ(rig.read_type(), "ERR");
    EXPECT_EQ(rig.error, code::BadTimeout);
    rig.expect_end();
  }
}

// A client that only opens a channel and closes it again (a handshake and
// nothing else) is served on the accepting loop to the end: no other thread
// wakes for its CloseSecureChannel.
TEST(ConnectionHandshake, AChannelClosedRightAfterItsOpenStaysOnTheAcceptingLoop) {
  for (const bool together : {false, true}) {
    SCOPED_TRACE(together ? "CLO with the OPN" : "CLO after the OPN's answer");
    HandshakeRig rig;
    rig.connect(ConnectionSettings{});
    auto bytes = opn_chunk(30);
    std::vector<std::uint8_t> clo(20);
    write_header(clo.data(), MessageType::Close, 'F', 20);
    if (together) bytes.insert(bytes.end(), clo.begin(), clo.end());
    asio::write(rig.client, asio::buffer(bytes));
    EXPECT_EQ(rig.read_type(), "OPN");
    if (!together) asio::write(rig.client, asio::buffer(clo));
    EXPECT_TRUE(eventually([&] { return rig.sink->chunks().size() == 2; }));
    const auto seen = rig.sink->chunks();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].first, 20u);
    EXPECT_EQ(seen[0].second, rig.accepting.id());
    EXPECT_EQ(seen[1].second, rig.accepting.id());
    EXPECT_EQ(rig.slots->used(), 0u);
  }
}

// A connection that keeps the accepting loop for its handshake and ends
// before its channel opens gives its slot back, once, however it ends.
TEST(ConnectionHandshake, AKeptHandshakeGivesItsSlotBackHoweverItEnds) {
  enum class End { Refused, PeerCloses, NoOpn, ServerStops };
  const std::pair<const char*, End> cases[] = {{"OPN refused", End::Refused},
                                               {"peer closes", End::PeerCloses},
                                               {"no OPN in time", End::NoOpn},
                                               {"server stops", End::ServerStops}};
  for (const auto& [name, end] : cases) {
    SCOPED_TRACE(name);
    HandshakeRig rig;
    rig.sink->refuse_open = end == End::Refused;
    ConnectionSettings settings;
    settings.hello_timeout = std::chrono::milliseconds(end == End::NoOpn ? 100 : 30000);
    rig.connect(settings);
    EXPECT_EQ(rig.slots->used(), 1u);
    switch (end) {
      case End::Refused:
        asio::write(rig.client, asio::buffer(opn_chunk(30)));
        EXPECT_EQ(rig.read_type(), "ERR");
        EXPECT_EQ(rig.error, code::BadSecurityChecksFailed);
        break;
      case End::PeerCloses:
        rig.client.shutdown(asio::ip::tcp::socket::shutdown_send);
        break;
      case End::NoOpn:
        EXPECT_EQ(rig.read_type(), "ERR");
        EXPECT_EQ(rig.error, code::BadTimeout);
        break;
      case End::ServerStops:
        asio::post(rig.accepting.io, [c = rig.connection] { c->close(); });
        break;
    }
    rig.expect_end();
    EXPECT_TRUE(eventually([&] { return rig.slots->used() == 0; }));
    // Nothing gives it back twice: the connection's last holder goes.
    std::weak_ptr<Connection> gone = rig.connection;
    rig.connection.reset();
    EXPECT_TRUE(eventually([&] { return gone.expired(); }));
    EXPECT_EQ(rig.slots->used(), 0u);
  }
}

}  // namespace
}  // namespace opcua::tcp
