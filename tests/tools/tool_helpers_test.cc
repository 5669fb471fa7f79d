// The small helpers the tools and servers share (tools/common): listen
// addresses, input files, log prefix, errno wording.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "input_file.h"
#include "listen_address.h"
#include "support/temp_dir.h"
#include "tool_log.h"

namespace orvan::internal {
namespace {

using orvan::test::TempDir;

TEST(ListenAddressTest, AcceptsAddressesAndHostNamesAndSaysWhyOthersAreRefused) {
  struct Accepted {
    const char* text;
    const char* address;
    unsigned port;
  };
  const Accepted accepted[] = {{"127.0.0.1:8787", "127.0.0.1", 8787},
                               {"0.0.0.0:0", "0.0.0.0", 0},
                               {"[::1]:65535", "::1", 65535},
                               {"[::]:80", "::", 80},
                               {"localhost:00080", "127.0.0.1", 80}};
  for (const Accepted& a : accepted) {
    asio::ip::tcp::endpoint at;
    std::string error;
    ASSERT_TRUE(ResolveListenAddress(a.text, &at, &error)) << a.text << ": " << error;
    EXPECT_EQ(at.address().to_string(), a.address) << a.text;
    EXPECT_EQ(at.port(), a.port) << a.text;
  }
  struct Refused {
    const char* text;
    const char* error;
  };
  const Refused refused[] = {
      {"", "no address given (HOST:PORT, e.g. 127.0.0.1:8080)"},
      {"127.0.0.1", "'127.0.0.1' has no port (HOST:PORT, e.g. 127.0.0.1:8080)"},
      {"127.0.0.1:", "'127.0.0.1:' has no port after ':' (HOST:PORT, e.g. 127.0.0.1:8080)"},
      {":8080", "':8080' has no host before ':' (e.g. 127.0.0.1:8080)"},
      {"127.0.0.1:65536", "port 65536 is out of range (0 to 65535)"},
      {"127.0.0.1:99999999999999999999", "port 99999999999999999999 is out of range (0 to 65535)"},
      {"127.0.0.1:http", "port 'http' is not a number"},
      {"127.0.0.1:-1", "port '-1' is not a number"},
      {"::1:8080", "'::1:8080': an IPv6 address goes in brackets, e.g. [::1]:8080"},
      {"[::1]", "'[::1]' has no port after the IPv6 address (e.g. [::1]:8080)"},
      {"[::1:80", "'[::1:80' has no ']' after the IPv6 address"},
      {"[127.0.0.1]:80", "brackets hold an IPv6 address, not '127.0.0.1'"},
  };
  for (const Refused& r : refused) {
    asio::ip::tcp::endpoint at;
    std::string error;
    EXPECT_FALSE(ResolveListenAddress(r.text, &at, &error)) << r.text;
    EXPECT_EQ(error, r.error) << r.text;
  }
  // Without a name server the resolver says so instead of "unknown".
  asio::ip::tcp::endpoint at;
  std::string error;
  EXPECT_FALSE(ResolveListenAddress("no-such-host.invalid:80", &at, &error));
  EXPECT_TRUE(error == "unknown host 'no-such-host.invalid'" ||
              error.rfind("cannot resolve 'no-such-host.invalid': ", 0) == 0)
      << error;
}

TEST(InputFileTest, RefusalsSayTheCause) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir.write("big", std::string(100, 'x'));
  struct Case {
    std::string path;
    InputFileRules rules;
    std::string error;
  };
  const Case cases[] = {
      {dir.file("none"), {}, "cannot read " + dir.file("none") + ": No such file or directory"},
      {dir.path(), {}, dir.path() + " is a folder"},
      {dir.path(), {true, 1000}, dir.path() + " is a folder"},
      {"/dev/zero", {}, "/dev/zero is not a regular file (a character device)"},
      {"/dev/zero", {true, 1000}, "/dev/zero is not a regular file (a character device)"},
      {fifo, {}, fifo + " is not a regular file (a FIFO)"},
      {big, {false, 99}, big + " is larger than 99 bytes"},
  };
  for (const Case& c : cases) {
    std::string content = "unchanged";
    std::string error;
    EXPECT_FALSE(ReadInputFile(c.path, c.rules, &content, &error)) << c.path;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(content, "unchanged");
  }
  std::string content;
  std::string error;
  EXPECT_TRUE(ReadInputFile(big, {false, 100}, &content, &error)) << error;
  EXPECT_EQ(content, std::string(100, 'x'));
}

TEST(InputFileTest, KeyTextIsTheBytesWithoutTrailingWhiteSpaceAndMayComeFromAPipe) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string key;
  };
  const Case cases[] = {{"k3y\n", "k3y"},
                        {"  two words \t\r\n\n", "  two words"},
                        {std::string("a\0b\n", 4), std::string("a\0b", 3)},
                        {"line1\nline2\n", "line1\nline2"}};
  for (const Case& c : cases) {
    std::string key;
    std::string error;
    ASSERT_TRUE(ReadKeyText(dir.write("key", c.content), &key, &error)) << error;
    EXPECT_EQ(key, c.key);
  }
  std::string key;
  std::string error;
  EXPECT_FALSE(ReadKeyText(dir.write("blank", " \n\r\n"), &key, &error));
  EXPECT_EQ(error, dir.file("blank") + " is empty");
  EXPECT_FALSE(ReadKeyText(dir.write("huge", std::string(70000, 'k')), &key, &error));
  EXPECT_EQ(error, dir.file("huge") + " is larger than 65536 bytes");

  // `--token-key-file <(command)`: the key arrives on a pipe.
  const std::string fifo = dir.file("key.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(std::system(("(printf 'fifo-key\\n' > " + fifo + ") &").c_str()), 0);
  ASSERT_TRUE(ReadKeyText(fifo, &key, &error)) << error;
  EXPECT_EQ(key, "fifo-key");
}

TEST(ToolLogTest, PrefixIsAnIsoUtcTimestampAndTheToolName) {
  using std::chrono::milliseconds;
  const std::chrono::system_clock::time_point at(milliseconds(1797213824123));
  EXPECT_EQ(UtcTimestamp(at), "2026-12-14T02:03:44.123Z");
  EXPECT_EQ(UtcTimestamp(std::chrono::system_clock::time_point(milliseconds(-1))), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(LogPrefix("orvan-signal", at), "2026-12-14T02:03:44.123Z orvan-signal: ");
  EXPECT_EQ(LogPrefix("x").size(), std::string("2026-12-14T02:03:44.123Z x: ").size());
  EXPECT_EQ(ErrnoText(ENOENT), "No such file or directory");
  EXPECT_EQ(ErrnoText(EMFILE), "Too many open files");
}

TEST(ToolLogTest, LogLineIsOneLineWithItsClientTextEscaped) {
  TempDir dir;
  const std::string path = dir.file("stderr");
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDERR_FILENO);
  WriteLogLine("orvan-peerserver", "signed in evil\nfake line\x1b[31m Zo\xc3\xab");
  ::dup2(saved, STDERR_FILENO);
  ::close(file);
  ::close(saved);
  const std::string line = orvan::test::ReadFile(path);
  // After the timestamp ("2026-12-14T02:03:44.123Z", 24 characters): the whole message on one line.
  ASSERT_EQ(line.find(" orvan-peerserver: "), 24u) << line;
  EXPECT_EQ(line.substr(24), " orvan-peerserver: signed in evil\\x0afake line\\x1b[31m Zo\xc3\xab\n");
}

}  // namespace
}  // namespace orvan::internal
