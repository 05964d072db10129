// The loopback server the media player reads recordings from, spoken to over
// real sockets: its addresses, byte ranges, what it refuses, and its end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "shell/asset_scheme.h"

namespace fs = std::filesystem;
using namespace penvik;

namespace {

// A status of 0 stands for no complete response head: the connection failed, or it ended before
// the blank line. No HTTP answer has that code, so any expected status then fails the test. A
// header sent twice keeps its last value.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// The caller owns the returned descriptor and must close it. A result of -1 means nobody accepted
// the connection, which is how a test sees that the port has been closed.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on its own connection, read to the end.
Answer ask(std::uint16_t port, const std::string& request_line, const std::string& extra = "",
           const std::string& host = "") {
  // Both early returns hand this back untouched, with status 0, so a failed exchange shows up in
  // the caller's checks and not as a crash here.
  Answer a;
  int fd = connect_to(port);
  if (fd < 0) return a;
  const std::string request = request_line + "\r\nHost: " +
                              (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) +
                              "\r\n" + extra + "Connection: close\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[65536];
  // Reading stops when recv returns 0 or an error, so this relies on the server ending the
  // connection, which the Connection: close header asks it to do.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  // "HTTP/1.1 " takes nine characters, so the three that follow are the code: "HTTP/1.1 206
  // Partial Content" gives 206.
  a.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    // getline splits at the line feed and leaves the carriage return, which would otherwise stick
    // to the value and break the exact comparisons.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Header names may come in any letter case, so they are folded before lookup. The cast to
    // unsigned char is needed because tolower is undefined for negative values.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  a.body = raw.substr(end + 4);
  return a;
}

// A WAV header followed by bytes that tell their own position.
std::string wav_bytes(size_t size) {
  // The explicit length of 16 keeps the zero bytes, where a plain literal would end at the first
  // one. From there on each byte is its offset modulo 251: offset 300 holds 49. As 251 divides no
  // power of two, a block sent from the wrong place does not match.
  std::string out = std::string("RIFF\x24\0\0\0WAVEfmt ", 16);
  while (out.size() < size) out += static_cast<char>(out.size() % 251);
  // Only matters for sizes below 16, where the header alone is already too long.
  out.resize(size);
  return out;
}

// Each test gets its own folder with one allowed file, and builds its server on list_ inside the
// test body, so the server is gone before the list it was given.
class Playback : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/penvik-playback-XXXXXX";
    root_ = fs::path(::mkdtemp(tmpl));
    fs::create_directories(root_ / "job");
    file_ = root_ / "job" / "audio.wav";
    // More than one piece of the server's reading, and not a whole number of them.
    bytes_ = wav_bytes((600u << 10) + 7);
    write(file_, bytes_);
    list_.allow(file_, false);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before the next line reads it. An existing file is replaced.
  static void write(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }

  // The address split into port and path.
  std::pair<std::uint16_t, std::string> served(PlaybackServer& server, const fs::path& p) {
    auto address = server.address_for(p);
    EXPECT_TRUE(address.has_value());
    if (!address) return {};
    std::smatch m;
    // The match results point into this string, so it needs a name and must live as long as m is
    // read.
    std::string text = *address;
    EXPECT_TRUE(std::regex_match(text, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/[0-9a-f]{32}/.+))")))
        << text;
    // The EXPECT lines do not stop the test, so a wrong address comes back as port 0 and an empty
    // path. Otherwise m[1] is the port and m[2] the path with its leading slash.
    if (m.empty()) return {};
    return {static_cast<std::uint16_t>(std::stoi(m[1])), m[2]};
  }

  fs::path root_;
  fs::path file_;
  std::string bytes_;
  AssetAllowList list_;
};

TEST_F(Playback, AnAllowedFileGetsOneUnguessableAddressOthersNone) {
  PlaybackServer server(list_);
  // No port is open until the first address is asked for.
  EXPECT_EQ(server.port(), 0);
  const auto [port, path] = served(server, file_);
  EXPECT_EQ(server.port(), port);
  EXPECT_TRUE(path.ends_with("/audio.wav"));
  EXPECT_EQ(served(server, file_).second, path);  // asked again: the same address

  write(root_ / "outside.wav", bytes_);
  EXPECT_FALSE(server.address_for(root_ / "outside.wav").has_value());
  // This path passes through the allowed folder as text but leads to the file outside it.
  EXPECT_FALSE(server.address_for(root_ / "job" / ".." / "outside.wav").has_value());

  // A second allowed file: the same server, another token.
  fs::create_directories(root_ / "other job");
  // The space and the non-ASCII letter test the path's encoding: path2 goes unchanged into a
  // request line, where a bare space would end the target.
  write(root_ / "other job" / "lyd æ.wav", bytes_);
  list_.allow(root_ / "other job" / "lyd æ.wav", false);
  const auto [port2, path2] = served(server, root_ / "other job" / "lyd æ.wav");
  EXPECT_EQ(port2, port);
  // Slash, 32 hex digits and slash make 34 characters, so only the tokens are compared. The file
  // names differ anyway.
  EXPECT_NE(path2.substr(0, 34), path.substr(0, 34));
  EXPECT_EQ(ask(port, "GET " + path2 + " HTTP/1.1").body, bytes_);
}

TEST_F(Playback, AnswersWholeFilesRangesAndHeads) {
  PlaybackServer server(list_);
  const auto [port, path] = served(server, file_);
  const auto size = bytes_.size();
  struct Case {
    std::string method;
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  // The file has 614,407 bytes, so its last index is 614,406. "bytes=-5" therefore means
  // 614402-614406, and a range starting at 614,407 is one past the end and gets 416. Offset
  // 262,140 lies four bytes before 256 KiB.
  const std::vector<Case> cases = {
      {"GET", "", 200, "", bytes_},
      {"GET", "bytes=10-19", 206, "bytes 10-19/" + std::to_string(size), bytes_.substr(10, 10)},
      // Across the server's pieces, to the end.
      {"GET", "bytes=262140-", 206, "bytes 262140-" + std::to_string(size - 1) + "/" + std::to_string(size),
       bytes_.substr(262140)},
      {"GET", "bytes=-5", 206, "bytes " + std::to_string(size - 5) + "-" + std::to_string(size - 1) + "/" + std::to_string(size),
       bytes_.substr(size - 5)},
      // Several ranges: the whole file, which a player reads as well.
      {"GET", "bytes=0-1,5-6", 200, "", bytes_},
      {"GET", "bytes=" + std::to_string(size) + "-", 416, "bytes */" + std::to_string(size), ""},
      {"HEAD", "", 200, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.range);
    Answer a = ask(port, c.method + " " + path + " HTTP/1.1", c.range.empty() ? "" : "Range: " + c.range + "\r\n");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body.size(), c.body.size());
    // EXPECT_TRUE instead of EXPECT_EQ keeps a failure from printing two bodies of 600 KB. The
    // size check above gives the useful number.
    EXPECT_TRUE(a.body == c.body);
    if (c.content_range.empty()) {
      EXPECT_EQ(a.headers.count("content-range"), 0u);
    } else {
      EXPECT_EQ(a.headers["content-range"], c.content_range);
    }
    EXPECT_EQ(a.headers["cache-control"], "no-store");
    if (c.status != 416) {
      EXPECT_EQ(a.headers["content-type"], "audio/wav");
      EXPECT_EQ(a.headers["accept-ranges"], "bytes");
      // HEAD must announce the length a GET would have, 614,407, while its body stays empty.
      EXPECT_EQ(a.headers["content-length"], std::to_string(c.method == "HEAD" ? size : c.body.size()));
    }
  }
}

TEST_F(Playback, RefusesEverythingButTheAddressItGaveOut) {
  PlaybackServer server(list_);
  const auto [port, path] = served(server, file_);
  const std::string token = path.substr(1, 32);
  std::string wrong_token = token;
  // Changes one digit to another valid one, so the token keeps its form and only its value is
  // wrong.
  wrong_token[0] = wrong_token[0] == 'a' ? 'b' : 'a';
  // A neighbour in the allowed file's own folder, with a word that would show in the body if it
  // were served.
  write(root_ / "job" / "recovery.md", "hemmelig");
  struct Case {
    std::string request_line;
    std::string host;
    int status;
  };
  const std::vector<Case> cases = {
      {"POST " + path + " HTTP/1.1", "", 405},
      {"PUT " + path + " HTTP/1.1", "", 405},
      {"GET /" + wrong_token + "/audio.wav HTTP/1.1", "", 404},
      {"GET /" + token + "/recovery.md HTTP/1.1", "", 404},
      {"GET /" + token + "/../job/recovery.md HTTP/1.1", "", 404},
      {"GET /" + token + " HTTP/1.1", "", 404},
      {"GET /" + token + "/ HTTP/1.1", "", 404},
      {"GET / HTTP/1.1", "", 404},
      {"GET /audio.wav HTTP/1.1", "", 404},
      // Another name for this machine, as a page elsewhere could make one point here.
      {"GET " + path + " HTTP/1.1", "localhost:" + std::to_string(port), 404},
      {"GET " + path + " HTTP/1.1", "example.org", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_line + " " + c.host);
    const Answer a = ask(port, c.request_line, "", c.host);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body.find("hemmelig"), std::string::npos);
    EXPECT_EQ(a.body.find("WAVE"), std::string::npos);
  }
}

TEST_F(Playback, AWithdrawnOrReplacedFileIsRefusedAndTheLastForgottenClosesThePort) {
  PlaybackServer server(list_);
  auto [port, path] = served(server, file_);
  ASSERT_EQ(ask(port, "GET " + path + " HTTP/1.1").status, 200);

  // Swapped for a link to a file that was never allowed.
  write(root_ / "secret.wav", wav_bytes(100));
  // Moved aside and not deleted, so the same file can come back and show that the refusal did not
  // use up the address.
  fs::rename(file_, root_ / "job" / "saved.wav");
  fs::create_symlink(root_ / "secret.wav", file_);
  EXPECT_EQ(ask(port, "GET " + path + " HTTP/1.1").status, 404);
  fs::remove(file_);
  fs::rename(root_ / "job" / "saved.wav", file_);
  EXPECT_EQ(ask(port, "GET " + path + " HTTP/1.1").status, 200);

  // The server still knows the token here, so the 404 shows that the list is consulted on each
  // request and not only when the address is made.
  list_.withdraw(file_);
  EXPECT_EQ(ask(port, "GET " + path + " HTTP/1.1").status, 404);

  server.forget(file_);
  EXPECT_EQ(server.port(), 0);
  EXPECT_EQ(connect_to(port), -1);

  // A file withdrawn but never forgotten does not keep the port open.
  list_.allow(file_, false);
  write(root_ / "job" / "second.wav", bytes_);
  list_.allow(root_ / "job" / "second.wav", false);
  auto [port3, path3] = served(server, root_ / "job" / "second.wav");
  ASSERT_EQ(served(server, file_).first, port3);
  // The second file still has an address but is no longer allowed, so forgetting the first must be
  // enough to close the port.
  list_.withdraw(root_ / "job" / "second.wav");
  server.forget(file_);
  EXPECT_EQ(server.port(), 0);

  // Allowed again: a new address, the old one dead.
  list_.allow(file_, false);
  auto [port2, path2] = served(server, file_);
  EXPECT_NE(path2, path);
  EXPECT_EQ(ask(port2, "GET " + path + " HTTP/1.1").status, 404);
  EXPECT_EQ(ask(port2, "GET " + path2 + " HTTP/1.1").status, 200);
}

TEST_F(Playback, AFileCutShortWhileItIsSentEndsTheAnswerInsteadOfHanging) {
  // Larger than what the loopback connection buffers, so the server is still
  // reading the file when it shrinks.
  bytes_ = wav_bytes(48u << 20);
  write(file_, bytes_);
  PlaybackServer server(list_);
  const auto [port, path] = served(server, file_);
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  // With a ten-second limit a server that hangs makes recv return -1, which the check on n tells
  // apart from the 0 of a proper end.
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string raw;
  char buf[65536];
  // One MiB received means the answer is well under way. The file is then cut to 2 MiB, above what
  // has arrived but far below the promised 48.
  while (raw.size() < (1u << 20)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    raw.append(buf, static_cast<size_t>(n));
  }
  fs::resize_file(file_, 2u << 20);
  ssize_t n = 0;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(n, 0) << "the connection should end, not time out";
  const auto body = raw.substr(raw.find("\r\n\r\n") + 4);
  EXPECT_LT(body.size(), bytes_.size());
  // What did arrive is the file's own bytes.
  EXPECT_TRUE(std::string_view(body) == std::string_view(bytes_).substr(0, body.size()));
  // And the server goes on answering.
  EXPECT_EQ(ask(port, "GET " + path + " HTTP/1.1", "Range: bytes=0-9\r\n").status, 206);
}

}  // namespace
